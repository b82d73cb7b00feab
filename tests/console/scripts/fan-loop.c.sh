modprobe brezlo mask=0; for v in 0 1 0x1f; do echo $v > /proc/brezlo; cat /proc/brezlo; done
