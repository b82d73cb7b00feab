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

# board_lock LOCK WHAT: takes the lock file LOCK on descriptor 9, for WHAT
# ("building busybox ..."), the lock shared by every checkout of the cache.
# While another run holds it, says whose it is and since when, at once and
# then every half minute.
board_lock() {
	exec 9>>"$1"
	if ! flock -n 9; then
		bl_who=$(cat "$1.who" 2>/dev/null) || bl_who="another run"
		log "waiting for $bl_who"
		bl_start=$(date +%s)
		until flock -w 30 9; do
			log "still waiting ($(($(date +%s) - bl_start)) s) for $bl_who"
		done
		log "waited $(($(date +%s) - bl_start)) s"
	fi
	printf 'pid %s of %s in %s, %s since %s\n' "$$" "$(id -un)" "$BOARD_TOP" "$2" "$(date '+%H:%M:%S')" >"$1.who"
}

# board_built DIR LOCK WHAT: true when DIR is built (DIR/.brezlo-done);
# otherwise takes LOCK for WHAT (board_lock), and is true when another run
# built DIR meanwhile, false when the caller is to build it, holding LOCK.
board_built() {
	[ ! -f "$1/.brezlo-done" ] || return 0
	board_lock "$2" "$3"
	[ -f "$1/.brezlo-done" ]
}

# board_quietly LOG WHAT COMMAND...: runs a step of a long build with its
# output added to LOG, and shows LOG's end only when the step fails.
# Meanwhile a line every ten seconds says that WHAT goes on: the time since
# the build began (BOARD_BUILD_START, seconds since 1970, else the step's
# start) and, where BOARD_BUILD_DIR names the build's folder, the objects
# made there so far.
board_quietly() {
	bq_log=$1 bq_what=$2
	shift 2
	bq_start=${BOARD_BUILD_START:-$(date +%s)}
	# The step's standard input is the caller's (oldconfig reads it), which
	# a command run in the background would not have.
	exec 3<&0
	"$@" <&3 3<&- >>"$bq_log" 2>&1 &
	bq_pid=$!
	exec 3<&-
	bq_tick=0
	while kill -0 "$bq_pid" 2>/dev/null; do
		sleep 1
		bq_tick=$((bq_tick + 1))
		[ $((bq_tick % 10)) = 0 ] || continue
		bq_objects=
		[ -z "${BOARD_BUILD_DIR-}" ] ||
			bq_objects=", $(find "$BOARD_BUILD_DIR" -name '*.o' 2>/dev/null | wc -l) objects"
		bq_elapsed=$(($(date +%s) - bq_start))
		log "$bq_what: $((bq_elapsed / 60)) min $((bq_elapsed % 60)) s$bq_objects"
	done
	if ! wait "$bq_pid"; then
		tail -n 40 "$bq_log" >&2
		log "$bq_what failed: $*; the whole log is $bq_log"
		exit 1
	fi
}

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
