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
#           BREZLO_KERNEL_TREES), else from Linux 2.6.18's release tarball
#           (board_tree_2618), with the patches in linux-2.6.18/;
#   2.6.18-era  the same tree, with the old ABI, built by the board's era
#           compiler (board/qemu/era-gcc) as brezlo.ko is; it has no shell,
#           its init is its tests (tests/guest/era_init.c);
#   6.1     Debian's linux-source-6.1;
#   6.12    Debian's linux-source-6.12.
# board_kernel [VERSION] chooses it and exports the choice to the scripts
# that it runs.  Without a version: what the caller's environment chose, or
# 2.6.18 where its tree is there, else 6.1 with a one-line note, which it
# keeps in BOARD_KERNEL_NOTE for the caller's last line.  A version that
# cannot be had fails with one line and status 3 when its tree is missing,
# 2 when it is unknown.
BOARD_TREE_2618_LOCAL=${BREZLO_KERNEL_TREES:-$BOARD_TOP/../shared/kernels}/linux-2.6.18.tar.xz
BOARD_TREE_2618_URL=https://cdn.kernel.org/pub/linux/kernel/v2.6/linux-2.6.18.tar.bz2
BOARD_TREE_2618_SHA256=c95280ff6c5d2a17788f7cc582d23ae8a9a7ba3f202ec6e4238eaadfce7c163d
BOARD_TREE_2618=$BOARD_TREE_2618_LOCAL
[ -f "$BOARD_TREE_2618" ] || BOARD_TREE_2618=$CACHE/linux-2.6.18.tar.bz2
BOARD_KERNELS="2.6.18 2.6.18-era 6.1 6.12"

# board_tree_2618: the tree is there, or is fetched once into the cache:
# the release tarball from the kernel's own archive, checked against its
# published checksum.  Where it cannot be had, fails with the reason in
# board_tree_why; a fetch that failed is tried again an hour later, not by
# every command before.
board_tree_2618() {
	[ ! -f "$BOARD_TREE_2618" ] || return 0
	failed=$CACHE/.linux-2.6.18.tar.bz2.failed
	board_tree_why="none at $BOARD_TREE_2618_LOCAL, and Linux 2.6.18's release tarball could not be fetched from $BOARD_TREE_2618_URL (set BREZLO_KERNEL_TREES to the folder of linux-2.6.18.tar.xz)"
	if [ -n "$(find "$failed" -mmin -60 2>/dev/null)" ]; then
		return 3
	fi
	log "no Linux 2.6.18 tree at $BOARD_TREE_2618_LOCAL: fetching its release tarball from $BOARD_TREE_2618_URL, its published checksum pinned"
	if (
		exec 7>"$CACHE/.linux-2.6.18.lock"
		flock 7
		[ ! -f "$BOARD_TREE_2618" ] || exit 0
		/usr/lib/apt/apt-helper -qq download-file "$BOARD_TREE_2618_URL" "$BOARD_TREE_2618.tmp" \
			"SHA256:$BOARD_TREE_2618_SHA256" >"$failed.log" 2>&1 &&
			mv "$BOARD_TREE_2618.tmp" "$BOARD_TREE_2618"
	); then
		rm -f "$failed" "$failed.log"
		return 0
	fi
	rm -f "$BOARD_TREE_2618.tmp"
	touch "$failed"
	return 3
}

board_kernel() {
	v=${1:-${BOARD_KERNEL_VERSION-}}
	case $v in
	"")
		if board_tree_2618; then
			v=2.6.18
		else
			BOARD_KERNEL_NOTE="the board runs Linux 6.1: no Linux 2.6.18 tree: $board_tree_why"
			export BOARD_KERNEL_NOTE
			log "note: $BOARD_KERNEL_NOTE"
			v=6.1
		fi ;;
	2.6.18 | 2.6.18-era)
		if ! board_tree_2618; then
			log "no Linux 2.6.18 tree: $board_tree_why"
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
