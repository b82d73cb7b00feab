# The module's names go with it, at once, and come back with the next load.
modprobe brezlo
[ -e /proc/brezlo ] && echo "/proc/brezlo is there"
[ -e /sys/module/brezlo/parameters/mask ] && echo "the mask is there"
rmmod brezlo
[ -e /proc/brezlo ] || echo "/proc/brezlo is gone"
[ -e /sys/module/brezlo/parameters/mask ] || echo "the mask is gone"
[ -e /sys/module/brezlo ] || echo "/sys/module/brezlo is gone"
modprobe brezlo
cat /proc/brezlo
