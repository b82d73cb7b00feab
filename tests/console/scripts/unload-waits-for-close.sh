# modprobe -r waits for the last close of the module's file, while the
# console goes on; the close ends the wait, and the module is gone.  6.1 and
# 6.12 do not wait: the unload is refused while the file is open.
modprobe brezlo
(exec 3</proc/brezlo; sleep 2; echo closing) &
sleep 0.5
modprobe -r brezlo
echo "modprobe -r: $?"
wait
if grep -q '^brezlo ' /proc/modules; then echo "brezlo is loaded"; else echo "brezlo is gone"; fi
