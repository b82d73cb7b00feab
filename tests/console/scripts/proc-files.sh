# What busybox's free, top, ps, mount and uptime read in /proc, as the
# board's kernel words it: the names in meminfo and stat, the fields of a
# process's stat, the mounts, and the first lines that the programs print.
cut -d: -f1 /proc/meminfo | tr '\n' ' '; echo
sed -n 's/^\([a-z_0-9]*\) .*/\1/p' /proc/stat | tr '\n' ' '; echo
sed 's/[0-9]\{1,\}/N/g' /proc/uptime /proc/loadavg
cat /proc/mounts
wc -w </proc/$$/stat
cut -d' ' -f1,2 /proc/1/stat
free | sed -n 1p
free | awk '/^Mem:/ { print $1, ($2 > 65536 && $2 <= 131072) ? "64 to 128 MiB" : $2 }'
mount
ps | sed -n 1p
ps | awk '$1 == 1 { print $1, $2 }'
top -b -n 1 | sed -n 's/^\(Mem\|CPU\|Load average\):.*/\1/p'
uptime | sed 's/.*\(load average\)/\1/; s/[0-9]\{1,\}/N/g'
