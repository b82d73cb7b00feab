# An open file of the module's holds it on 2.6.18, and its reference count
# says so; 6.1 and 6.12 unload the module and the read fails.
modprobe brezlo
exec 4< /sys/module/brezlo/refcnt
rmmod brezlo
cat <&4
exec 4<&-
rmmod brezlo
