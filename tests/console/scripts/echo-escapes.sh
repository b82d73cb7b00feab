# echo -e takes \xHH and \0NNN, so what reaches the module is busybox's.
modprobe brezlo mask=0
echo -e '\x37' > /proc/brezlo
cat /proc/brezlo
echo -e '\061\062' > /proc/brezlo
cat /proc/brezlo
echo -e '0x\x34\x31' > /proc/brezlo
cat /proc/brezlo
