# insmod hands its settings to the kernel as they are.
insmod /lib/modules/$(uname -r)/extra/brezlo.ko 'mask="0"'
echo $?
cat /sys/module/brezlo/parameters/mask
rmmod brezlo
insmod /lib/modules/$(uname -r)/extra/brezlo.ko mask=0x0 mask=2
cat /sys/module/brezlo/parameters/mask
