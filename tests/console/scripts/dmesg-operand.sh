modprobe brezlo
dmesg brezlo
echo $?
dmesg -r | grep -c '^<[0-7]>FAN control driver initialized.$'
