# shellcheck shell=sh
# The reporter of the board's tests (sourced), in the form of the kernel's
# selftests: "ok N name", "not ok N name" after the reason on "# " lines,
# "ok N name # SKIP reason", and at the end the plan and the totals line.
# The count lives in the file $KSFT_STATE ("tests passed failed skipped"),
# so that subshells, cases run in a process of their own and brezlo-test
# (which reads and writes the same file) number one stream between them.

# ksft_start: starts a stream (a state file of its own unless $KSFT_STATE
# names one already).
ksft_start() {
	if [ -z "${KSFT_STATE-}" ]; then
		KSFT_STATE=$(mktemp)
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

ksft_pass() { # NAME
	ksft_count pass
	printf 'ok %s %s\n' "$ksft_n" "$1"
}

ksft_fail() { # NAME [REASON]: the reason may have several lines
	ksft_count fail
	[ -z "${2-}" ] || printf '%s\n' "$2" | sed 's/^/# /'
	printf 'not ok %s %s\n' "$ksft_n" "$1"
}

ksft_skip() { # NAME REASON
	ksft_count skip
	printf 'ok %s %s # SKIP %s\n' "$ksft_n" "$1" "$2"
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
}
