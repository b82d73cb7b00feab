# Eight programs at once, four writing their own value to /proc/brezlo and
# four reading it: every write is taken, and every line read is a whole
# status line of a value that was written.  Then two programs read one open
# file byte by byte at once: between them, one status line.
modprobe brezlo mask=0
echo 0x5a >/proc/brezlo
for value in 11 22 33 44; do
	(
		i=0
		while [ $i -lt 50 ]; do
			echo 0x$value >/proc/brezlo && echo taken
			i=$((i + 1))
		done
	) >/tmp/wrote.$value &
done
for reader in 1 2 3 4; do
	(
		i=0
		while [ $i -lt 50 ]; do
			read -r line </proc/brezlo && echo "$line"
			i=$((i + 1))
		done
	) >/tmp/read.$reader &
done
wait
echo "writes taken: $(cat /tmp/wrote.* | grep -c '^taken$')"
echo "lines read: $(cat /tmp/read.* | wc -l)"
echo "lines of another kind: $(cat /tmp/read.* | grep -cvE '^status: (5a|11|22|33|44)$')"
bytes() { od -An -v -tx1 | tr ' ' '\n' | grep . | sort; }
exec 3</proc/brezlo
dd bs=1 <&3 >/tmp/part.1 2>/dev/null &
dd bs=1 <&3 >/tmp/part.2 2>/dev/null &
wait
exec 3<&-
cat /tmp/part.1 /tmp/part.2 | bytes >/tmp/parts
bytes </proc/brezlo >/tmp/line
if cmp -s /tmp/parts /tmp/line; then
	echo "one open read by two at once: the bytes of one status line"
else
	echo "one open read by two at once: $(cat /tmp/part.1) | $(cat /tmp/part.2)"
fi
