# busybox's modinfo reads the installed file: its fields in the file's order.
modinfo brezlo | grep -E '^(filename|author|description|license|version):'
echo $?
modinfo -F parmtype brezlo
# No other module is needed: an empty line.
modinfo -F depends brezlo
modinfo -d brezlo
modinfo fan
echo $?
