modprobe brezlo
exec 3< /proc/brezlo
rmmod brezlo
echo $?
exec 3<&-
rmmod brezlo
lsmod | grep -c brezlo
