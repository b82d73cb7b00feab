# shellcheck shell=sh
# The options of the board's consoles, the same on the host kernel and on the
# emulated board (sourced by ./kestralo and board/qemu/console, not run).
#
# console_options BOARD ARGS... checks them all before anything is built;
# BOARD is the console's own, host or qemu (whose --qemu changes nothing).
# It sets:
#   co_help      1 for --help or -h
#   co_qemu      1 for --qemu
#   co_kernel    the kernel of --kernel VERSION (with --qemu only)
#   co_ko        the module file of --ko FILE, as an absolute path
#   co_memory    the board's memory in MiB, of --memory MIB (its root file
#                system's size too on the host board)
#   co_flags     sh's own options (-x, -eu, -o NAME ...), quoted for eval
#   co_mode      commands (-c), script, or input (standard input, or an
#                interactive shell at a terminal)
#   co_commands  the commands of -c
#   co_script    the script file
#   co_args      the operands that follow the commands or the script (sh's
#                NAME and ARGS), quoted for eval
# Options may come in any order and after -c COMMANDS; the first operand
# (or whatever follows --) ends them.  On a mistake it prints one line that
# names ./kestralo and returns 2.

# The names that the board's sh takes after -o and +o: busybox ash's, as
# `set -o` lists them on either board (tests/console/options compares).
co_sh_options="errexit noglob ignoreeof monitor noexec xtrace verbose noclobber allexport notify nounset errtrace vi pipefail"

# The board's memory in MiB: the board's own 128 unless --memory sets it, at
# most the 256 of QEMU's versatilepb, at least what 2.6.18 and busybox run
# in (the host console and board/qemu/boot.sh read the default here too).
co_memory_default=128
co_memory_max=256
co_memory_min=32

co_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

co_fail() {
	echo "kestralo: $* (see ./kestralo --help)" >&2
	return 2
}

# shellcheck disable=SC2034 # the variables are the caller's
console_options() {
	co_board=$1
	shift
	co_help=0 co_qemu=0 co_kernel='' co_ko='' co_memory=$co_memory_default co_flags='' co_mode=input co_commands='' co_script='' co_args=''
	while [ $# -gt 0 ]; do
		case $1 in
		--help | -h) co_help=1 ;;
		--qemu) co_qemu=1 ;;
		--kernel | --ko | --memory | -c | -o | +o)
			[ $# -ge 2 ] || {
				case $1 in
				--kernel) co_fail "--kernel needs a version: 2.6.18, 6.1 or 6.12" ;;
				--ko) co_fail "--ko needs a module file" ;;
				--memory) co_fail "--memory needs a size in MiB" ;;
				-c) co_fail "-c needs the commands" ;;
				*) co_fail "$1 needs an option name" ;;
				esac
				return 2
			}
			case $1 in
			--kernel) co_kernel=$2 ;;
			--ko) co_ko=$2 ;;
			--memory) co_memory=$2 ;;
			-c) co_mode=commands co_commands=$2 ;;
			*)
				case " $co_sh_options " in
				*" $2 "*) ;;
				*) co_fail "$1 $2: sh has no option '$2'; it has: $co_sh_options" || return 2 ;;
				esac
				co_flags="$co_flags $1 $(co_quote "$2")" ;;
			esac
			shift ;;
		--kernel=*) co_kernel=${1#--kernel=} ;;
		--ko=*) co_ko=${1#--ko=} ;;
		--memory=*) co_memory=${1#--memory=} ;;
		--)
			shift
			break ;;
		# sh's own one-letter options, alone or together, as busybox sh
		# takes them at its start.
		-[aCefnuvx]* | +[aCefnuvx]*)
			case ${1#?} in
			*[!aCefnuvx]*) co_fail "unknown option $1" || return 2 ;;
			esac
			co_flags="$co_flags $1" ;;
		-?*) co_fail "unknown option $1" || return 2 ;;
		*) break ;;
		esac
		shift
	done
	if [ "$co_mode" != commands ] && [ $# -gt 0 ]; then
		co_mode=script co_script=$1
		[ -f "$co_script" ] || { co_fail "$co_script: no such file" || return 2; }
		shift
	fi
	for a in "$@"; do co_args="$co_args $(co_quote "$a")"; done
	[ "$co_board" != qemu ] || co_qemu=1
	if [ -n "$co_kernel" ] && [ "$co_qemu" = 0 ]; then
		co_fail "--kernel chooses the emulated board's kernel: use it with --qemu" || return 2
	fi
	case $co_memory in
	'' | *[!0-9]* | 0*) co_fail "--memory $co_memory: not a size in MiB" || return 2 ;;
	esac
	if [ "$co_memory" -lt "$co_memory_min" ] || [ "$co_memory" -gt "$co_memory_max" ]; then
		co_fail "--memory $co_memory: the board has $co_memory_min to $co_memory_max MiB" || return 2
	fi
	if [ -n "$co_ko" ]; then
		[ -f "$co_ko" ] || { co_fail "--ko $co_ko: no such file" || return 2; }
		co_module_check "$co_ko" || return 2
		co_ko=$(cd "$(dirname "$co_ko")" && pwd)/${co_ko##*/}
	fi
	return 0
}

# co_machine NUMBER: the name of an ELF machine number.
co_machine() {
	case $1 in
	3) echo x86 ;;
	40) echo ARM ;;
	62) echo x86-64 ;;
	183) echo AArch64 ;;
	243) echo RISC-V ;;
	*) echo "machine $1" ;;
	esac
}

# co_module_check FILE: FILE is a kernel module of the board's machine (the
# emulated board's ARM, or the host kernel's, which is this machine's), as
# its ELF header says; otherwise one line that says what it is.
co_module_check() {
	co_header=$(od -An -tu1 -N20 "$1" | tr -s ' \n' '  ')
	# shellcheck disable=SC2086 # the bytes, one a word
	set -- "$1" $co_header
	if [ $# -lt 21 ] || [ "$2 $3 $4 $5" != "127 69 76 70" ]; then
		if LC_ALL=C grep -qI . "$1"; then co_what="a text file"; else co_what="not an ELF file"; fi
		co_fail "--ko $1 is not a kernel module: $co_what" || return 2
	fi
	co_type=$((${18} + 256 * ${19})) co_got=$((${20} + 256 * ${21}))
	if [ "$co_qemu" = 1 ]; then
		co_want=40
	else
		case $(uname -m) in
		x86_64) co_want=62 ;;
		i?86) co_want=3 ;;
		aarch64) co_want=183 ;;
		arm*) co_want=40 ;;
		riscv64) co_want=243 ;;
		*) co_want=$co_got ;;
		esac
	fi
	case $co_type in
	1 | 3) ;;
	2) co_fail "--ko $1 is not a kernel module: an ELF executable for $(co_machine "$co_got")" || return 2 ;;
	4) co_fail "--ko $1 is not a kernel module: an ELF core dump" || return 2 ;;
	*) co_fail "--ko $1 is not a kernel module: an ELF file of type $co_type" || return 2 ;;
	esac
	if [ "$co_got" != "$co_want" ]; then
		co_fail "--ko $1 is built for $(co_machine "$co_got"); this board loads modules for $(co_machine "$co_want")" ||
			return 2
	fi
	return 0
}
