# shellcheck shell=sh
# The reporter of every shell test (sourced), in the form of the kernel's
# selftests (tools/testing/selftests/kselftest.h): "TAP version 13" at the
# start, "ok N name", "not ok N name" after the reason on "# " lines,
# "ok N name # SKIP reason", and at the end the plan and the totals line.
# The count lives in the file $KSFT_STATE ("tests passed failed skipped"),
# so that subshells, cases run in a process of their own and brezlo-test
# (which reads and writes the same file) number one stream between them.
# Runs on the build machine's sh and on the board's busybox sh.

# The status of a test that was skipped as a whole, which CTest takes as a
# skip (SKIP_RETURN_CODE in tests/console/CMakeLists.txt).
# shellcheck disable=SC2034 # for the scripts that source this
KSFT_SKIP_STATUS=77

# ksft_start: starts a stream (a state file of its own unless $KSFT_STATE
# names one already, which ksft_finish removes).
ksft_start() {
	if [ -z "${KSFT_STATE-}" ]; then
		KSFT_STATE=$(mktemp)
		ksft_own_state=$KSFT_STATE
		export KSFT_STATE
	fi
	echo "0 0 0 0" >"$KSFT_STATE"
	echo "TAP version 13"
}

# ksft_count pass|fail|skip: counts one result; sets ksft_n to its number.
ksft_count() {
	read -r ksft_n ksft_p ksft_f ksft_s <"$KSFT_STATE"
	ksft_n=$((ksft_n + 1))
	case $1 in
	pass) ksft_p=$((ksft_p + 1)) ;;
	fail) ksft_f=$((ksft_f + 1)) ;;
	skip) ksft_s=$((ksft_s + 1)) ;;
	esac
	echo "$ksft_n $ksft_p $ksft_f $ksft_s" >"$KSFT_STATE"
}

# ksft_diag TEXT: TEXT, of any number of lines, as "# " lines.
ksft_diag() {
	[ -z "${1-}" ] || printf '%s\n' "$1" | sed 's/^/# /'
}

ksft_pass() { # NAME
	ksft_count pass
	printf 'ok %s %s\n' "$ksft_n" "$1"
}

ksft_fail() { # NAME [REASON]: the reason may have several lines
	ksft_count fail
	ksft_diag "${2-}"
	printf 'not ok %s %s\n' "$ksft_n" "$1"
}

ksft_skip() { # NAME REASON
	ksft_count skip
	printf 'ok %s %s # SKIP %s\n' "$ksft_n" "$1" "$2"
}

# ksft_test_result STATUS NAME [REASON]: a pass where STATUS is 0, else a
# failure with the reason (kselftest.h's ksft_test_result, with a status).
ksft_test_result() {
	if [ "$1" = 0 ]; then
		ksft_pass "$2"
	else
		ksft_fail "$2" "${3-}"
	fi
}

# ksft_expect NAME WANT GOT
ksft_expect() {
	if [ "$2" = "$3" ]; then
		ksft_pass "$1"
	else
		ksft_fail "$1" "wanted [$2], got [$3]"
	fi
}

# ksft_finish: the plan and the totals.
ksft_finish() {
	read -r ksft_n ksft_p ksft_f ksft_s <"$KSFT_STATE"
	echo "1..$ksft_n"
	echo "# Totals: pass:$ksft_p fail:$ksft_f xfail:0 xpass:0 skip:$ksft_s error:0"
	if [ -n "${ksft_own_state-}" ]; then
		rm -f "$ksft_own_state"
		unset KSFT_STATE ksft_own_state
	fi
}

# ksft_exit: ends the stream and the script, with status 1 when a test
# failed (kselftest.h's ksft_finished).
ksft_exit() {
	ksft_finish
	[ "$ksft_f" = 0 ] || exit 1
	exit 0
}
