modprobe brezlo
rmmod brezlo
dmesg
cat /proc/brezlo
