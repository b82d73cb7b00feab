devmem 0xFE8D0006 8
modprobe brezlo mask=0
echo 0x5a > /proc/brezlo
devmem 0xFE8D0006 8
devmem 0xFE8D0006 8 0xA5
cat /proc/brezlo
devmem 0xFE8D0006 8 0
