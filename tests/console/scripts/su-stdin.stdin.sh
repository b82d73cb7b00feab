# su reads the rest of a script on standard input as nobody's shell.
modprobe brezlo
su nobody
id -u
echo 1 > /proc/brezlo
exit 3
echo $?
id -u
