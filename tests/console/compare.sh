# compare NAME PRINTED: compares what a console script printed (PRINTED/out,
# PRINTED/err, PRINTED/status) with what it is to print (NAME.out, NAME.err,
# NAME.status in the current directory), after normalising it; prints the
# differences.  Sourced by run-script and run-scripts.
compare() {
	name=$1 printed=$2
	failed=0
	for stream in out err; do
		expected=$name.$stream
		[ -f "$expected" ] || expected=/dev/null
		"$normalize" <"$printed/$stream" >"$printed/$stream.normal"
		if ! diff -u --label "$name.$stream (expected)" --label "$name.$stream (printed)" \
			"$expected" "$printed/$stream.normal"; then
			failed=1
		fi
	done
	expected=0
	[ -f "$name.status" ] && expected=$(cat "$name.status")
	status=$(cat "$printed/status")
	if [ "$status" != "$expected" ]; then
		echo "$name: exit status $status, expected $expected"
		failed=1
	fi
	return "$failed"
}
