# shellcheck shell=sh
# What run-script, run-scripts, unprivileged and as-nobody share (sourced;
# the sourcing script has set here, this folder), with the tests' reporter.
# shellcheck source=../lib/ksft.sh disable=SC2154 # here is the sourcing script's
. "$here/../lib/ksft.sh"

# skip_unless_whole: for a user who is not root, skips the test (status
# KSFT_SKIP_STATUS) with a line saying why where the console cannot have all
# of the board: /dev/fuse open to the user and a range of subordinate ids.
skip_unless_whole() {
	[ "$(id -u)" != 0 ] || return 0
	user=$(id -un)
	if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
		echo "skipped: /dev/fuse is not open to $user (sudo chmod 0666 /dev/fuse)"
		exit "$KSFT_SKIP_STATUS"
	fi
	if ! grep -q "^$user:" /etc/subuid 2>/dev/null || ! grep -q "^$user:" /etc/subgid 2>/dev/null; then
		echo "skipped: no subordinate ids for $user in /etc/subuid and /etc/subgid"
		exit "$KSFT_SKIP_STATUS"
	fi
}

# kernel_of CONSOLE [ARGS...]: the emulated board's kernel that a console's
# arguments choose (--kernel VERSION), or nothing.
kernel_of() {
	previous=
	for arg in "$@"; do
		[ "$previous" != --kernel ] || echo "$arg"
		case $arg in --kernel=*) echo "${arg#--kernel=}" ;; esac
		previous=$arg
	done
}

# compare NAME PRINTED [KERNEL]: compares what a console script printed
# (PRINTED/out, PRINTED/err, PRINTED/status) with what it is to print
# (NAME.out, NAME.err, NAME.status in the current directory), after
# normalising it; prints the differences.  On an emulated board's KERNEL, a
# NAME.KERNEL.out, .err or .status takes the place of NAME's: what that
# kernel does otherwise than the board's 2.6.18.
compare() {
	name=$1 printed=$2 kernel=${3-}
	failed=0
	for stream in out err; do
		expected=$name.$stream
		[ -n "$kernel" ] && [ -f "$name.$kernel.$stream" ] && expected=$name.$kernel.$stream
		[ -f "$expected" ] || expected=/dev/null
		# shellcheck disable=SC2154 # the sourcing script's
		"$normalize" <"$printed/$stream" >"$printed/$stream.normal"
		if ! diff -u --label "$name.$stream (expected)" --label "$name.$stream (printed)" \
			"$expected" "$printed/$stream.normal"; then
			failed=1
		fi
	done
	expected=0
	[ -f "$name.status" ] && expected=$(cat "$name.status")
	[ -n "$kernel" ] && [ -f "$name.$kernel.status" ] && expected=$(cat "$name.$kernel.status")
	status=$(cat "$printed/status")
	if [ "$status" != "$expected" ]; then
		echo "$name: exit status $status, expected $expected"
		failed=1
	fi
	return "$failed"
}

# board_memory_group PID: the memory control group that the host board's
# console of process PID makes for its board (console/memory_group.hpp:
# kestralo-PID beside this process's own group, in cgroup v1's memory
# hierarchy, else v2's), where this user may make one; nothing otherwise.
board_memory_group() {
	bm_mount=$(awk '/ - cgroup / { n = split($NF, o, ","); for (i = 1; i <= n; i++) if (o[i] == "memory") { print $5; exit } }' /proc/self/mountinfo)
	if [ -n "$bm_mount" ]; then
		bm_path=$(awk -F: '{ n = split($2, c, ","); for (i = 1; i <= n; i++) if (c[i] == "memory") print $3 }' /proc/self/cgroup)
	else
		bm_mount=$(awk '/ - cgroup2 / { print $5; exit }' /proc/self/mountinfo)
		bm_path=$(sed -n 's/^0:://p' /proc/self/cgroup)
	fi
	[ -n "$bm_mount" ] && [ -w "$bm_mount$bm_path" ] || return 0
	# cgroup v2 gives a child the controller only where its parent's
	# subtree has it.
	[ -e "$bm_mount$bm_path/memory.limit_in_bytes" ] ||
		grep -qw memory "$bm_mount$bm_path/cgroup.subtree_control" 2>/dev/null || return 0
	echo "$bm_mount$bm_path/kestralo-$1"
}
