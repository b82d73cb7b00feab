# The kernel log is a ring of 16 KiB: the oldest characters are overwritten,
# and the oldest line left may have lost its start.
v=$(printf '%0500d' 7)
i=0
while [ $i -lt 40 ]; do
	insmod "/lib/modules/$(uname -r)/extra/brezlo.ko" "mask=x$i$v" 2>/dev/null
	i=$((i + 1))
done
dmesg | wc -c
dmesg -s 65536 | wc -c
dmesg | head -n 1 | cut -c1-60
dmesg | tail -n 1 | cut -c1-60
dmesg -c >/dev/null
dmesg | wc -c
