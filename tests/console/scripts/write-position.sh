# A write to /proc/brezlo leaves the file's position where it was: reads and
# seeks after it go on from there.
modprobe brezlo mask=0
exec 3<> /proc/brezlo
dd bs=1 count=4 <&3 2>/dev/null
echo
echo 0x66 >&3
cat <&3
exec 3<&-
exec 3<> /proc/brezlo
echo 0x66 >&3
dd bs=1 skip=2 count=0 <&3 2>/dev/null
echo 0x77 > /proc/brezlo
cat <&3
exec 3<&-
