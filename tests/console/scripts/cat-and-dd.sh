# busybox's cat copies with sendfile, which the kernel's files refuse, and
# then reads; dd reads in the sizes it is given.
modprobe brezlo mask=0
echo 0x3c > /proc/brezlo
cat /proc/brezlo /proc/brezlo
dd if=/proc/brezlo bs=1 2>/dev/null
dd if=/proc/brezlo bs=4 skip=2 2>/dev/null
dd if=/proc/brezlo bs=64 count=1 2>&1 | tail -n 2
cat /proc/version | grep -c '^Linux version'
cat /sys/module/brezlo/parameters/mask
# One open file reads one moment of the register, in the pieces asked for.
exec 3< /proc/brezlo
dd bs=4 count=1 <&3 2>/dev/null
echo
echo 0x11 > /proc/brezlo
cat <&3
exec 3<&-
cat /proc/brezlo
