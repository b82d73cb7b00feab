# The README's session.
modprobe brezlo
echo 1 > /proc/brezlo
cat /proc/brezlo
su nobody -c 'echo 0 > /proc/brezlo'
echo 0 > /sys/module/brezlo/parameters/mask
echo 0x5a > /proc/brezlo
cat /proc/brezlo
devmem 0xFE8D0006 8
rmmod brezlo
dmesg
