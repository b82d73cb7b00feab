modprobe brezlo
dmesg -c
dmesg
echo end
