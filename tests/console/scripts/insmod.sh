insmod /lib/modules/$(uname -r)/extra/brezlo.ko mask=0
echo 0x1f > /proc/brezlo
cat /proc/brezlo
insmod /lib/modules/$(uname -r)/extra/brezlo.ko
echo $?
insmod /tmp/brezlo.ko
echo $?
rmmod brezlo
rmmod brezlo
echo $?
dmesg
