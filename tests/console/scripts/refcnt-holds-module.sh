# An open file of the module's holds it, and its reference count says so.
modprobe brezlo
exec 4< /sys/module/brezlo/refcnt
rmmod brezlo
cat <&4
exec 4<&-
rmmod brezlo
