modprobe brezlo
modprobe brezlo
modprobe -r brezlo
modprobe -r brezlo
dmesg
modprobe fan
echo $?
