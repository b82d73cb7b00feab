# Options after the module name are options: busybox's getopt permutes.
modprobe brezlo.ko
echo $?
modprobe brezlo
modprobe brezlo -r
lsmod | grep -c brezlo
modprobe brezlo
rmmod brezlo -f
lsmod | grep -c brezlo
