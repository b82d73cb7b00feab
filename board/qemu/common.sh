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

# board_copy DIR PATHS...: the checkout's files under PATHS (relative to it)
# copied into DIR at the same relative paths, for a build there: the files
# that git lists (tracked or new, not a build's products), each copied only
# when it changed (so that make rebuilds what changed, and only that); a
# file gone from the checkout goes from the copy.
board_copy() {
	bc_dir=$1
	shift
	mkdir -p "$bc_dir"
	# What a build before these copies linked into the checkout.
	find "$bc_dir" -type l -delete
	if ! git -c safe.directory="$BOARD_TOP" -C "$BOARD_TOP" ls-files -co --exclude-standard -- "$@" \
		>"$bc_dir/.sources.new"; then
		log "the board builds from a copy of the files that git lists: run it in a clone, with git installed (scripts/install-deps)"
		exit 1
	fi
	while IFS= read -r bc_file; do
		[ -f "$BOARD_TOP/$bc_file" ] || continue
		cmp -s "$BOARD_TOP/$bc_file" "$bc_dir/$bc_file" && continue
		mkdir -p "$bc_dir/$(dirname "$bc_file")"
		cp "$BOARD_TOP/$bc_file" "$bc_dir/$bc_file"
	done <"$bc_dir/.sources.new"
	if [ -f "$bc_dir/.sources" ]; then
		grep -vxF -f "$bc_dir/.sources.new" "$bc_dir/.sources" | while IFS= read -r bc_file; do
			rm -f "$bc_dir/$bc_file"
		done
	fi
	mv "$bc_dir/.sources.new" "$bc_dir/.sources"
}

# The kernel that the board runs, BOARD_KERNEL_VERSION:
#   2.6.18  the KESTRALO's own, built from the tree linux-2.6.18.tar.xz in
#           the folder shared/kernels beside the checkout (or
#           BREZLO_KERNEL_TREES) with the patches in linux-2.6.18/;
#   6.1     Debian's linux-source-6.1;
#   6.12    Debian's linux-source-6.12.
# board_kernel [VERSION] chooses it and exports the choice to the scripts
# that it runs.  Without a version: what the caller's environment chose, or
# 2.6.18 where its tree is there, else 6.1 with a one-line note.  A version
# that cannot be had fails with one line and status 3 when its tree is
# missing, 2 when it is unknown.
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
			return 3
		fi ;;
	6.1 | 6.12) ;;
	*)
		log "unknown kernel '$v': the board runs one of $BOARD_KERNELS"
		return 2 ;;
	esac
	BOARD_KERNEL_VERSION=$v
	export BOARD_KERNEL_VERSION
}
