# printf's output leaves the C library's buffer as one writev: what is
# buffered, then what did not fit.  Each segment reaches /proc/brezlo as a
# write of its own: the first stores its number, the second is too long.
modprobe brezlo mask=0
long=$(printf '%02000d' 0)
printf "0x34%s" "$long" > /proc/brezlo
echo $?
cat /proc/brezlo
# One segment of a number, and nothing after it.
printf '0x56\n' > /proc/brezlo
cat /proc/brezlo
