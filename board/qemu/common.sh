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

# board_quote VALUE: VALUE in single quotes, for a shell to read back.
board_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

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

# board_fragment_holds FRAGMENT CONFIG WHAT: every line of the configuration
# fragment FRAGMENT (CONFIG_X=..., "# CONFIG_X is not set") has survived the
# dependencies in the configuration CONFIG (a symbol not set may be absent
# there); says which does not, as WHAT's.
board_fragment_holds() {
	bf_bad=0
	while IFS= read -r bf_line; do
		case $bf_line in
		CONFIG_*=* | "# CONFIG_"*" is not set") ;;
		*) continue ;;
		esac
		grep -qxF "$bf_line" "$2" && continue
		bf_sym=${bf_line#\# }
		bf_sym=${bf_sym%%[= ]*}
		# Not set, and not there at all: as good.
		[ "${bf_line#\#}" != "$bf_line" ] && ! grep -q "^$bf_sym=" "$2" && continue
		log "$3: '$bf_line' does not hold"
		bf_bad=1
	done <"$1"
	return "$bf_bad"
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
# cannot be had fails with one line and status BOARD_NO_TREE when its tree
# is missing, 2 when it is unknown.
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
# every command before.  With BOARD_FETCH=no (what only names a build) it
# fetches nothing.
board_tree_2618() {
	[ ! -f "$BOARD_TREE_2618" ] || return 0
	failed=$CACHE/.linux-2.6.18.tar.bz2.failed
	board_tree_why="none at $BOARD_TREE_2618_LOCAL, and Linux 2.6.18's release tarball could not be fetched from $BOARD_TREE_2618_URL (set BREZLO_KERNEL_TREES to the folder of linux-2.6.18.tar.xz)"
	if [ "${BOARD_FETCH-}" = no ]; then
		board_tree_why="none at $BOARD_TREE_2618_LOCAL, and Linux 2.6.18's release tarball is not fetched here"
		return 3
	fi
	if [ -n "$(find "$failed" -mmin -60 2>/dev/null)" ]; then
		return "$BOARD_NO_TREE"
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
	return "$BOARD_NO_TREE"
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
			return "$BOARD_NO_TREE"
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
