# A script on standard input stays root's: the shell has read it ahead, so
# nobody's shell that su starts finds its input at its end and exits, and
# root runs the rest.
modprobe brezlo
su nobody
id -u
echo 1 > /proc/brezlo
exit 3
echo $?
id -u
