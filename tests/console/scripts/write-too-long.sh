# 16 bytes are refused and leave the register; 14 are taken (echo makes one write).
modprobe brezlo
echo 1 > /proc/brezlo
echo 0123456789abcdef > /proc/brezlo
echo $?
echo -n 0123456789abcd > /proc/brezlo
cat /proc/brezlo
