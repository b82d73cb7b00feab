# A write to the parameter file moves its position: a read after it on the
# same open file is at its end.
modprobe brezlo
exec 3<> /sys/module/brezlo/parameters/mask
echo 0 >&3
cat <&3
exec 3<&-
cat /sys/module/brezlo/parameters/mask
