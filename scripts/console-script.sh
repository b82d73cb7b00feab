# shellcheck shell=sh
# console_script SCRIPT CONSOLE [ARGS...]: runs the console script SCRIPT (a
# file in the current folder, named as it is there) on the console command
# CONSOLE ARGS... as its name says: NAME.stdin.sh on standard input,
# NAME.c.sh as the commands of -c, any other as a script file (which
# kestralo-console names with --script too); the last two with an empty
# standard input.  Its status is the console's (sourced by
# ./kestralo's diff and tests/console/run-script, not run).
console_script() {
	cs_script=$1
	shift
	case $cs_script in
	*.stdin.sh) "$@" <"$cs_script" ;;
	*.c.sh) "$@" -c "$(cat "$cs_script")" </dev/null ;;
	*)
		# The host board's kestralo-console is told which file to copy in.
		case ${1##*/} in
		kestralo-console) "$@" --script "$cs_script" -- "$cs_script" </dev/null ;;
		*) "$@" "$cs_script" </dev/null ;;
		esac ;;
	esac
}
