# printf's flush may end with an empty writev segment (musl's does, and
# 2.6.18 passes each segment to the module as a write): the number stays.
modprobe brezlo mask=0
printf 7 > /proc/brezlo
cat /proc/brezlo
printf '0x2a\n' > /proc/brezlo
cat /proc/brezlo
printf '' > /proc/brezlo
cat /proc/brezlo
