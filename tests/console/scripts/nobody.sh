# nobody reads the files but may not write them, load or unload.
modprobe brezlo
su nobody -c 'echo 1 > /proc/brezlo'
echo $?
su nobody -c 'cat /proc/brezlo /sys/module/brezlo/parameters/mask'
su nobody -c 'echo 0 > /sys/module/brezlo/parameters/mask'
su nobody -c 'rmmod brezlo'
su nobody -c 'dmesg -c'
su nobody -c 'devmem 0xFE8D0006 8'
rmmod brezlo
su nobody -c 'modprobe brezlo'
