# mask at load time and through its file.
modprobe brezlo mask=0
cat /sys/module/brezlo/parameters/mask
echo 255 > /proc/brezlo
cat /proc/brezlo
ls /sys/module/brezlo/parameters
echo 1 > /sys/module/brezlo/parameters/mask
cat /proc/brezlo
echo -n 200 > /proc/brezlo
cat /proc/brezlo
echo x > /sys/module/brezlo/parameters/mask
echo $?
cat /sys/module/brezlo/parameters/mask
