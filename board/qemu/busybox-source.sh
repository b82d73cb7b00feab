# shellcheck shell=sh
# Debian's busybox source package, for board/qemu/busybox (sourced, not run;
# after common.sh).
#
# The source comes through apt-get source with an apt configuration of its
# own in the cache (deb-src entries for the same archives, suites and keys as
# the machine's deb entries, its own package lists), so that the machine's
# apt configuration and lists stay as they are.

bs_apt=$CACHE/busybox-apt
bs_aptopts="-o Dir::Etc::SourceList=$bs_apt/sources.list -o Dir::Etc::SourceParts=$bs_apt/sources.list.d
	-o Dir::State::Lists=$bs_apt/lists -o Dir::Cache=$bs_apt/cache -o APT::Sandbox::User=root"

# busybox_version KEEP: prints the version of the source package: that of
# the machine's candidate busybox-static (a binary-only rebuild names its
# source's version), else the newest one that our own lists know (made
# first when there are none).
# apt-cache can take a second, and the console's build asks every time:
# the answer is kept until the machine's package lists or packages change,
# when KEEP is 1 (--print passes 0, and leaves the cache as it is).
busybox_version() {
	bv_stamp=$(stat -c %Y /var/lib/apt/lists /var/lib/dpkg/status 2>/dev/null | tr '\n' ' ')
	bv_known=$CACHE/.busybox-version
	if [ -f "$bv_known" ] && [ "$(sed -n 1p "$bv_known")" = "$bv_stamp" ]; then
		sed -n 2p "$bv_known"
		return
	fi
	bv=$(apt-cache show --no-all-versions busybox-static 2>/dev/null | awk '
		/^Version: / { v = $2 }
		/^Source: / && NF >= 3 { s = $3; gsub(/[()]/, "", s) }
		END { if (s != "") print s; else if (v != "") print v }')
	if [ -n "$bv" ] && [ "$1" = 1 ]; then
		printf '%s\n%s\n' "$bv_stamp" "$bv" >"$bv_known.$$" && mv -f "$bv_known.$$" "$bv_known"
	fi
	if [ -z "$bv" ]; then
		[ -d "$bs_apt/lists" ] || busybox_lists
		# shellcheck disable=SC2086
		bv=$(apt-cache $bs_aptopts madison busybox | awk '$5 == "Sources" { print $3; exit }')
	fi
	echo "$bv"
}

# busybox_lists: makes our own source lists afresh, from the machine's apt
# entries.
busybox_lists() {
	log "updating the busybox source lists in $bs_apt"
	rm -rf "$bs_apt"
	mkdir -p "$bs_apt/sources.list.d" "$bs_apt/lists/partial" "$bs_apt/cache/archives/partial"
	# The machine's entries for binary packages, as entries for sources.
	: >"$bs_apt/sources.list"
	for bl_f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -f "$bl_f" ] || continue
		sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$bl_f" >>"$bs_apt/sources.list"
	done
	for bl_f in /etc/apt/sources.list.d/*.sources; do
		[ -f "$bl_f" ] || continue
		sed 's/^Types:.*/Types: deb-src/' "$bl_f" >"$bs_apt/sources.list.d/${bl_f##*/}"
	done
	# shellcheck disable=SC2086
	apt-get $bs_aptopts update -qq >&2
}

# busybox_fetch VERSION SRC: the source package VERSION, unpacked with
# Debian's patches into SRC, unless it is there already.
busybox_fetch() {
	[ ! -f "$2/.brezlo-done" ] || return 0
	busybox_lists
	log "fetching Debian's busybox source $1"
	rm -rf "$2" "$2.tmp"
	mkdir -p "$2.tmp"
	# apt-get checks the files against the archive's signed index;
	# dpkg-source -x, which it runs, applies Debian's patches (a line each,
	# shown only when something fails).
	# shellcheck disable=SC2086
	(cd "$2.tmp" && apt-get $bs_aptopts source -qq "busybox=$1") >"$CACHE/busybox-source.log" 2>&1 || {
		cat "$CACHE/busybox-source.log" >&2
		exit 1
	}
	rm -f "$CACHE/busybox-source.log"
	mv "$2.tmp"/busybox-*/ "$2"
	rm -rf "$2.tmp"
	touch "$2/.brezlo-done"
}
