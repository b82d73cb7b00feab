# The board boots with brezlo installed, not loaded, and the log empty.
dmesg
lsmod | grep -c brezlo
ls /lib/modules/$(uname -r)/extra/brezlo.ko
cat /proc/brezlo
