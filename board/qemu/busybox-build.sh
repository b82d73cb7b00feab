# shellcheck shell=sh disable=SC2154 # here is the sourcing script's
# The build of busybox from its source, for board/qemu/busybox (sourced, not
# run; after common.sh, with here set to board/qemu).

# busybox_target HOST: the target and its tools, for this machine when HOST
# is 1, else for the board (armel): sets target, CROSS_COMPILE, cc, triplet
# (this machine's, whose asm/ the build links; none for the board) and where
# the kernel's headers and musl's are and which packages have them.
busybox_target() {
	if [ "$1" = 1 ]; then
		target=host
		unset ARCH
		CROSS_COMPILE=
		cc=$(gcc -dumpmachine | sed 's/-gnu$/-musl/')-gcc
		triplet=$(gcc -dumpmachine)
		uapi_src=/usr/include
		uapi_pkg=linux-libc-dev:$(dpkg --print-architecture)
		musl_pkg=musl-dev:$(dpkg --print-architecture)
		musl_include=/usr/include/$(gcc -dumpmachine | sed 's/-gnu$/-musl/')
		# scripts/install-deps installs what this needs, as for the rest
		# of the host build; a checkout configured before it did gets it
		# here.
		command -v "$cc" >/dev/null || "$BOARD_TOP/scripts/install-deps" >&2
		command -v "$cc" >/dev/null || {
			log "no $cc: install $musl_pkg"
			exit 1
		}
	else
		target=armel
		"$here/packages"
		cc=$GUEST_CC
		triplet=
		uapi_src=/usr/arm-linux-gnueabi/include
		uapi_pkg=linux-libc-dev-armel-cross
		musl_pkg=musl-dev:armel
		musl_include=/usr/include/arm-linux-musleabi
	fi
}

# busybox_build SRC BUILD VERSION CONFIG: busybox from the source SRC (of
# Debian's VERSION) with the configuration fragment CONFIG, built afresh in
# BUILD for the target of busybox_target.
busybox_build() {
	bb_src=$1 bb_build=$2 bb_ver=$3 bb_config=$4
	rm -rf "$bb_build"
	mkdir -p "$bb_build/uapi"

	# musl's compiler searches musl's headers only: the kernel's own headers
	# (linux/, asm/ and the like) come from linux-libc-dev, each directory
	# linked on its own so that none of glibc's comes along.
	for bb_d in $(dpkg -L "$uapi_pkg" | sed -n "s|^$uapi_src/\([^/]*\)\$|\1|p"); do
		[ -d "$uapi_src/$bb_d" ] || continue
		[ "$bb_d" != "$triplet" ] || continue	# this machine's asm/, linked below
		[ -e "$musl_include/$bb_d" ] && continue	# musl's own (scsi/)
		ln -s "$uapi_src/$bb_d" "$bb_build/uapi/$bb_d"
	done
	[ -z "$triplet" ] || ln -s "$uapi_src/$triplet/asm" "$bb_build/uapi/asm"

	# glibc's error messages in place of musl's (strerror.c).
	bb_errno_h=$uapi_src/asm-generic
	sed -n 's/^#define[[:space:]]\{1,\}\(E[A-Z0-9]*\)[[:space:]]\{1,\}[0-9]\{1,\}.*/E(\1)/p' \
		"$bb_errno_h/errno-base.h" "$bb_errno_h/errno.h" >"$bb_build/errno-names.h"
	gcc -O2 -Wall -Wextra -Werror -I"$bb_build" -o "$bb_build/strerror-table" "$here/strerror-table.c"
	"$bb_build/strerror-table" >"$bb_build/strerror-table.h"
	"$cc" -Os -Wall -Wextra -Werror -I"$bb_build" -c -o "$bb_build/strerror.o" "$here/strerror.c"
	# A library, which busybox's link takes before the C library.
	"${CROSS_COMPILE}ar" rcs "$bb_build/libbrezlo-strerror.a" "$bb_build/strerror.o"

	# The configuration: ours first, then Debian's without the symbols that
	# ours sets.
	bb_syms=$(sed -n 's/^\(# \)\{0,1\}\(CONFIG_[A-Za-z0-9_]*\)[= ].*/\2/p' "$bb_config")
	{
		grep -E '^(# )?CONFIG_' "$bb_config"
		awk -v syms="$bb_syms" '
			BEGIN { n = split(syms, s, "\n"); for (i = 1; i <= n; i++) skip[s[i]] = 1 }
			{ sym = $0; sub(/^# /, "", sym); sub(/[= ].*/, "", sym) }
			!(sym in skip)' "$bb_src/debian/config/pkg/static"
	} >"$bb_build/.config"

	export KCONFIG_NOTIMESTAMP=1
	yes "" | bbmake silentoldconfig >"$bb_build/oldconfig.log" 2>&1 || {
		cat "$bb_build/oldconfig.log" >&2
		exit 1
	}

	# Every line of busybox.config must have survived the dependencies.
	board_fragment_holds "$bb_config" "$bb_build/.config" "busybox config" || exit 1

	# busybox's own warnings are not ours to fix: they stay in make.log.
	BOARD_BUILD_DIR=$bb_build board_quietly "$bb_build/make.log" "building busybox for $target" \
		bbmake -j"$(nproc)" busybox BB_EXTRA_VERSION="Debian $bb_ver, musl" \
		CONFIG_EXTRA_CFLAGS="-isystem $bb_build/uapi" CONFIG_EXTRA_LDFLAGS="-L$bb_build" \
		CONFIG_EXTRA_LDLIBS=brezlo-strerror
	if "${CROSS_COMPILE}readelf" -l "$bb_build/busybox" | grep -q INTERP; then
		log "busybox: $bb_build/busybox is not static"
		exit 1
	fi
}

# bbmake ARGS...: busybox's make, out of its source tree (busybox_build's).
bbmake() {
	make -s -C "$bb_build" -f "$bb_src/Makefile" KBUILD_SRC="$bb_src" \
		CROSS_COMPILE="$CROSS_COMPILE" CC="$cc" "$@"
}
