# /proc/version is read-only, even to root.
grep -c '^Linux version ' /proc/version
echo 1 > /proc/version
echo $?
