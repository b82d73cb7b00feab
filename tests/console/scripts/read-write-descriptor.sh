# One open file, written and read: each write stands alone, the position
# stays where the reads leave it.
modprobe brezlo
exec 3<> /proc/brezlo
echo 1 >&3
cat <&3
cat <&3
exec 3<&-
cat <&3
