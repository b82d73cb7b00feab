# shellcheck shell=sh
# Shared settings of the emulated-board scripts (sourced, not run).  The
# sourcing script has set here (board/qemu) or top (the checkout).

BOARD_TOP=${top:-$(cd "$here/../.." && pwd)}

# Everything built for the board lives outside the checkout, once per machine.
CACHE=${BREZLO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brezlo}
mkdir -p "$CACHE"

CROSS_COMPILE=arm-linux-gnueabi-
export ARCH=arm CROSS_COMPILE

# The compiler of the board's own programs (busybox, the guest tests and
# benchmarks), which are static and built against musl: they run on the
# board's 2.6.18 kernel too, where glibc's do not (they fault at their start
# there: no AT_RANDOM before 2.6.29).
# shellcheck disable=SC2034 # for the scripts that source this
GUEST_CC=arm-linux-musleabi-gcc

log() { printf 'board: %s\n' "$*" >&2; }

# The statuses of the board's scripts besides a test's 0 and 1 and a wrong
# use's 2: a kernel whose tree is missing (board_kernel), and a board that
# stopped before the end of its job (board_boot; env's 125, which the host
# board's console gives for its own failures too).
# shellcheck disable=SC2034 # for the scripts that source this
BOARD_NO_TREE=3 BOARD_STOPPED=125

# The kernel that the board runs, BOARD_KERNEL_VERSION:
#   2.6.18  the KESTRALO's own, built from the tree linux-2.6.18.tar.xz in
#           the folder shared/kernels beside the checkout (or
#           BREZLO_KERNEL_TREES) with the patches in linux-2.6.18/;
#   6.1     Debian's linux-source-6.1;
#   6.12    Debian's linux-source-6.12.
# board_kernel [VERSION] chooses it and exports the choice to the scripts
# that it runs.  Without a version: what the caller's environment chose, or
# 2.6.18 where its tree is there, else 6.1 with a one-line note.  A version
# that cannot be had fails with one line and status BOARD_NO_TREE when its
# tree is missing, 2 when it is unknown.
BOARD_TREE_2618=${BREZLO_KERNEL_TREES:-$BOARD_TOP/../shared/kernels}/linux-2.6.18.tar.xz
BOARD_KERNELS="2.6.18 6.1 6.12"
board_kernel() {
	v=${1:-${BOARD_KERNEL_VERSION-}}
	case $v in
	"")
		if [ -f "$BOARD_TREE_2618" ]; then
			v=2.6.18
		else
			log "note: no Linux 2.6.18 tree at $BOARD_TREE_2618; the board runs Linux 6.1"
			v=6.1
		fi ;;
	2.6.18)
		if [ ! -f "$BOARD_TREE_2618" ]; then
			log "no Linux 2.6.18 tree at $BOARD_TREE_2618 (set BREZLO_KERNEL_TREES to its folder)"
			return "$BOARD_NO_TREE"
		fi ;;
	6.1 | 6.12) ;;
	*)
		log "unknown kernel '$v': the board runs one of $BOARD_KERNELS"
		return 2 ;;
	esac
	BOARD_KERNEL_VERSION=$v
	export BOARD_KERNEL_VERSION
}
