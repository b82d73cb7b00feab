# A seek on /proc/brezlo runs the file's own llseek: away from the start it
# makes the line there and then, from the register as it is at the seek.
# dd's skip seeks from where the file is.
modprobe brezlo mask=0
echo 0x11 > /proc/brezlo
exec 3< /proc/brezlo
dd bs=1 skip=8 count=0 <&3 2>/dev/null
echo 0x22 > /proc/brezlo
cat <&3
exec 3<&-
# Seeks and reads go on from where the other left the file.
exec 3< /proc/brezlo
dd bs=4 skip=1 count=1 <&3 2>/dev/null
echo
dd bs=1 skip=1 count=2 <&3 2>/dev/null
exec 3<&-
# Past the end of the line there is nothing to read; the parameter file
# seeks as well.
dd if=/proc/brezlo bs=1 skip=20
dd if=/sys/module/brezlo/parameters/mask bs=1 skip=1
# A directory of the kernel's files seeks as well.
exec 3< /sys/module/brezlo
dd bs=1 skip=1 count=0 <&3
echo $?
exec 3<&-
