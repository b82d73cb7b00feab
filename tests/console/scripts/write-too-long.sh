modprobe brezlo
echo 1 > /proc/brezlo
echo 0123456789abcdef > /proc/brezlo
echo $?
printf 0123456789abcd > /proc/brezlo
cat /proc/brezlo
