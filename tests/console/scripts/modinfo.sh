# busybox's modinfo reads the installed file: its fields in the file's order.
modinfo brezlo | grep -E '^(filename|author|description|license|version):'
echo $?
modinfo -F parmtype brezlo
modinfo -d brezlo
modinfo fan
echo $?
modinfo -F parm brezlo
