# The kernel log is a ring of 16 KiB: the oldest characters are overwritten,
# and the oldest line left may have lost its start.  Today's kernels keep a
# much larger ring, which a few lines show as whole (their loader is too slow
# here to fill it).
case $(uname -r) in
2.6.18*) lines=20 ;;
*) lines=3 ;;
esac
v=$(printf '%0950d' 7)
i=0
while [ $i -lt $lines ]; do
	insmod "/lib/modules/$(uname -r)/extra/brezlo.ko" "mask=x$i$v" 2>/dev/null
	i=$((i + 1))
done
dmesg | wc -c
dmesg -s 65536 | wc -c
dmesg | head -n 1 | cut -c1-60
dmesg | tail -n 1 | cut -c1-60
dmesg -c >/dev/null
dmesg | wc -c
