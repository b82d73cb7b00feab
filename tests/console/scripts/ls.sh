# ls sorts its operands, tells files from directories and devices.
modprobe brezlo
ls -1 /proc/version /proc/modules /proc/brezlo
ls /proc/version/
echo $?
ls -l /dev/null | cut -c1
ls -l /proc/brezlo /sys/module/brezlo/parameters/mask | cut -c1-10
ls -d /sys/module/brezlo/parameters
