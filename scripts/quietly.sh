# shellcheck shell=sh
# quietly LOG FAILED COMMAND...: runs a short step of a script (a configure,
# a build, an install) with its output in the file LOG, and on its failure
# shows all of that output and then "FAILED: COMMAND..." and exits 1
# (sourced by ./kestralo, bench/run and bench/console, not run).
# The emulated board's long builds use board_quietly (board/qemu/common.sh)
# instead: a kernel's or busybox's log is too long to show whole and is
# kept, and such a build says every few seconds that it goes on.
quietly() {
	q_log=$1 q_failed=$2
	shift 2
	if ! "$@" >"$q_log" 2>&1; then
		cat "$q_log" >&2
		printf '%s: %s\n' "$q_failed" "$*" >&2
		exit 1
	fi
}
