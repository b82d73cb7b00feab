echo a
foo
cat < /nope
echo 1 > /proc/x
exit foo
