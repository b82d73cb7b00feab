# sysfs shows every attribute a page long, and a directory with a link for
# itself, its "." and each subdirectory's "..".
modprobe brezlo
ls -l /sys/module/brezlo /sys/module/brezlo/parameters
