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

# The kernel that the board runs, BOARD_KERNEL_VERSION:
#   2.6.18  the KESTRALO's own, built from the tree linux-2.6.18.tar.xz in
#           the folder shared/kernels beside the checkout (or
#           BREZLO_KERNEL_TREES) with the patches in linux-2.6.18/;
#   2.6.18-era  the same tree, with the old ABI, built by the board's era
#           compiler (board/qemu/era-gcc) as brezlo.ko is; it has no shell,
#           its init is its tests (tests/guest/era_init.c);
#   6.1     Debian's linux-source-6.1;
#   6.12    Debian's linux-source-6.12.
# board_kernel [VERSION] chooses it and exports the choice to the scripts
# that it runs.  Without a version: what the caller's environment chose, or
# 2.6.18 where its tree is there, else 6.1 with a one-line note.  A version
# that cannot be had fails with one line and status 3 when its tree is
# missing, 2 when it is unknown.
BOARD_TREE_2618=${BREZLO_KERNEL_TREES:-$BOARD_TOP/../shared/kernels}/linux-2.6.18.tar.xz
BOARD_KERNELS="2.6.18 2.6.18-era 6.1 6.12"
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
	2.6.18 | 2.6.18-era)
		if [ ! -f "$BOARD_TREE_2618" ]; then
			log "no Linux 2.6.18 tree at $BOARD_TREE_2618 (set BREZLO_KERNEL_TREES to its folder)"
			return 3
		fi ;;
	6.1 | 6.12) ;;
	*)
		log "unknown kernel '$v': the board runs one of $BOARD_KERNELS"
		return 2 ;;
	esac
	BOARD_KERNEL_VERSION=$v
	export BOARD_KERNEL_VERSION
	board_toolchain
}

# The era board's kernel and module are built by the era compiler.
board_toolchain() {
	[ "${BOARD_KERNEL_VERSION-}" = 2.6.18-era ] || return 0
	era_bin=$("$BOARD_TOP/board/qemu/era-gcc") || return 1
	CROSS_COMPILE=$era_bin/arm-linux-
}
board_toolchain
