#!/bin/sh
# The tests of brezlo on the emulated board, run in the guest's busybox sh as
# root by board/qemu/test: loading and unloading, the log, the parameter,
# refused writes, through the board's tools; the file operations,
# a stress run and injected faults through brezlo-test.  Prints one TAP
# stream (tests/lib/ksft.sh; brezlo-test goes on with its count), and
# "guest tests: done" as a comment at its end, which board/qemu/test looks
# for.
#
#   run.sh DIR         DIR holds brezlo-test, ksft.sh (tests/lib),
#                      control-writes.txt and mask-settings.txt
#   run.sh DIR CASE    one case (a function below), as the run of all of
#                      them runs each
#
# Each case runs in a shell of its own under a bound of its own (timeout): a
# case that hangs (a write that consumes less than it was given makes the
# shell's echo retry for ever) fails with its name, and the next one runs
# from the state that the one before left.

dir=$1
param=/sys/module/brezlo/parameters/mask
# The board's own kernel, 2.6.18, or one of today's.
case $(uname -r) in 2.6.18*) old=1 ;; *) old= ;; esac
# brezlo.ko's path in the module tree, as modules_install laid it out.
ko=$(sed -n 's|^\([^:]*/brezlo\.ko\):.*|\1|p' "/lib/modules/$(uname -r)/modules.dep")
kmemleak=/sys/kernel/debug/kmemleak
# shellcheck source=../lib/ksft.sh
. "$dir/ksft.sh"

loaded() { grep -q '^brezlo ' /proc/modules && echo loaded || echo "not loaded"; }
present() { [ -e "$1" ] && echo present || echo absent; }

# ---- The board as it starts.
case_boot_state() {
	ksft_expect "board starts with brezlo not loaded" "not loaded" "$(loaded)"
	ksft_expect "board starts without /proc/brezlo" absent "$(present /proc/brezlo)"
	ksft_expect "board starts with an empty log" "" "$(dmesg)"
	# On a kernel with kmemleak, what its scans find before the tests (the
	# kernel's own, at boot) is set aside: the scans at the end report only
	# what the tests left behind.  kmemleak reports an object that two scans
	# in a row found unreferenced and unchanged.
	if [ -e $kmemleak ]; then
		echo scan >$kmemleak
		echo scan >$kmemleak
		echo clear >$kmemleak
	fi
}

# ---- Load: one line at the default level, the file, the parameter; the
# register is left as it was.
case_load() {
	devmem 0xFE8D0006 8 0x5a
	modprobe brezlo
	ksft_expect "modprobe brezlo succeeds" 0 $?
	ksft_expect "load logs one line at the default level" "<4>FAN control driver initialized." \
		"$(dmesg -r -c)"
	ksft_expect "load leaves the register alone" 0x5A "$(devmem 0xFE8D0006 8)"
	ksft_expect "/proc/brezlo is read-only for all, owned by root" "-r--r--r-- root" \
		"$(stat -c '%A %U' /proc/brezlo)"
	ksft_expect "mask is 1 after a load without settings" 1 "$(cat $param)"
	ksft_expect "parameter file is 0644, owned by root" "-rw-r--r-- root" "$(stat -c '%A %U' $param)"
	ksft_expect "status line through cat" "status: 5a" "$(cat /proc/brezlo)"
}

# ---- The parameter, set by root through its file, and echo's write.
case_parameter() {
	echo 0 >$param
	ksft_expect "root sets mask to 0" 0 "$(cat $param)"
	echo 0x1f >/proc/brezlo
	ksft_expect "with mask 0 a write stores the raw byte" 0x1F "$(devmem 0xFE8D0006 8)"
	echo 1 >$param
	echo 0x1f >/proc/brezlo
	ksft_expect "with mask 1 again a write stores 1" 0x01 "$(devmem 0xFE8D0006 8)"
	# The echo is the write that is refused.
	# shellcheck disable=SC2116
	ksft_expect "a value that is not a number is refused" "sh: write error: Invalid argument" \
		"$(echo abc 2>&1 >$param)"
	ksft_expect "a refused value leaves mask as it was" 1 "$(cat $param)"
}

# ---- The file operations, through real system calls; then 12 processes
# using the file at once for 3 s while mask changes; then writes under
# injected user-copy faults (skipped where the kernel has none).  Each of
# brezlo-test's cases has its own bound.
case_file_operations() { "$dir/brezlo-test" "$dir/control-writes.txt"; }
case_stress() { "$dir/brezlo-test" stress 12 3; }
case_inject() { "$dir/brezlo-test" inject; }

# ---- Writes refused to an unprivileged user, as users see them.
case_unprivileged() {
	devmem 0xFE8D0006 8 0x5a
	ksft_expect "su nobody: write to /proc/brezlo refused" \
		"sh: can't create /proc/brezlo: Permission denied" \
		"$(su nobody -c 'echo 1 > /proc/brezlo' 2>&1)"
	ksft_expect "su nobody: write to the parameter refused" \
		"sh: can't create $param: Permission denied" "$(su nobody -c "echo 0 > $param" 2>&1)"
	ksft_expect "refused writes leave register and mask alone" "0x5A 1" \
		"$(devmem 0xFE8D0006 8) $(cat $param)"
	ksft_expect "su nobody: reads the status line" "status: 5a" "$(su nobody -c 'cat /proc/brezlo')"
	ksft_expect "su nobody: reads the parameter" 1 "$(su nobody -c "cat $param")"
	dmesg -c >/dev/null
}

# ---- Unload: refused while the file is open, then one line; the register
# is left as it was.  Each open holds the module once.
case_unload() {
	exec 3</proc/brezlo
	ksft_expect "an open /proc/brezlo holds the module once" 1 "$(cat /sys/module/brezlo/refcnt)"
	exec 4</proc/brezlo
	ksft_expect "a second open holds it once more" 2 "$(cat /sys/module/brezlo/refcnt)"
	exec 4<&-
	out=$(rmmod brezlo 2>&1)
	rc=$?
	ksft_expect "unload refused while the file is open" \
		"rmmod: can't unload module 'brezlo': Resource temporarily unavailable 1 loaded" \
		"$out $rc $(loaded)"
	exec 3<&-
	exec 3<>/proc/brezlo
	rmmod brezlo 2>/dev/null
	rc=$?
	ksft_expect "unload refused while the file is open for writing" "1 loaded" "$rc $(loaded)"
	exec 3<&-
	devmem 0xFE8D0006 8 0x33
	rmmod brezlo
	rc=$?
	ksft_expect "rmmod succeeds once the file is closed" "0 not loaded" "$rc $(loaded)"
	ksft_expect "unload logs one line at the default level" "<4>FAN control driver cleanup." \
		"$(dmesg -r -c)"
	ksft_expect "unload removes /proc/brezlo and the parameter" "absent absent" \
		"$(present /proc/brezlo) $(present $param)"
	ksft_expect "unload leaves the register alone" 0x33 "$(devmem 0xFE8D0006 8)"
}

# ---- Load with mask=0: raw bytes from the first write on.
case_load_mask_0() {
	modprobe brezlo mask=0
	rc=$?
	ksft_expect "modprobe brezlo mask=0 sets mask" "0 0" "$rc $(cat $param)"
	echo 0x1f >/proc/brezlo
	ksft_expect "after a load with mask=0 a write stores the raw byte" "status: 1f" \
		"$(cat /proc/brezlo)"
	rmmod brezlo
	dmesg -c >/dev/null
}

# ---- A load with a setting that is not a number fails and leaves nothing.
case_load_bad_setting() {
	modprobe brezlo mask=abc 2>/dev/null
	rc=$?
	ksft_expect "a load with mask=abc fails" "1 not loaded absent" \
		"$rc $(loaded) $(present /proc/brezlo)"
	ksft_expect "a failed load does not log the module's line" "" \
		"$(dmesg -c | grep 'FAN control driver')"
}

# ---- On today's kernels the operations that the binding hands the kernel
# for /proc/brezlo are in the module's memory that is read-only after its
# load (__ro_after_init), where a kernel that protects module memory makes
# them so.  (This board's ARMv5 kernels cannot: their kernel runs in a
# domain that the MMU does not check, so that no page is read-only to the
# kernel itself, the plain-C driver's const tables no more than these.)
# 2.6.18 has no such memory; the module hands it its const table.
case_read_only_ops() {
	name="the kernel's operations of /proc/brezlo are in the memory read-only after the load"
	if [ -n "$old" ]; then
		ksft_skip "$name" "2.6.18 has the module's const table itself"
		return
	fi
	modprobe brezlo
	section=$(cat /sys/module/brezlo/sections/.data..ro_after_init 2>/dev/null)
	ops=$(awk '$3 == "brezlo_ops" && $4 == "[brezlo]" { print "0x" $1 }' /proc/kallsyms)
	ksft_expect "$name" "$section" "$ops"
	rmmod brezlo
	dmesg -c >/dev/null
}

# ---- A load whose /proc/brezlo cannot be made fails with EBUSY and the
# module's error line, and leaves nothing behind.  On today's kernels a proc
# file of that name, made by proc_clash.ko, refuses the name; 2.6.18 takes a
# name twice, and its emulated board fails the creation on request instead.
# The next load's line, logged with the error line still in the log, starts
# a line of its own: 2.6.18 appends a message to one that did not end its
# line.  (6.12's log has shown the error line twice for one modprobe: it
# counts once.)
case_failed_load() {
	if [ -n "$old" ]; then
		printf brezlo >/sys/module/proc/parameters/fail_create
	else
		insmod "$dir/proc_clash.ko"
	fi
	dmesg -c >/dev/null
	out=$(modprobe brezlo 2>&1)
	rc=$?
	ksft_expect "a load whose /proc/brezlo cannot be made fails with EBUSY" \
		"modprobe: can't load module brezlo ($ko): Device or resource busy 1 not loaded" \
		"$out $rc $(loaded)"
	log=$(dmesg -r)
	ksft_expect "that load logs no success" "" "$(echo "$log" | grep 'FAN control driver')"
	if [ -n "$old" ]; then
		echo >/sys/module/proc/parameters/fail_create
	else
		rmmod proc_clash
	fi
	modprobe brezlo
	ksft_expect "a load once the name is free succeeds" "loaded present" \
		"$(loaded) $(present /proc/brezlo)"
	log=$(dmesg -r -c)
	ksft_expect "the failed load logged the module's error line, at the error level, as a line" \
		"<3>fail to create /proc/brezlo." "$(echo "$log" | grep -F 'fail to create' | sort -u)"
	ksft_expect "the next load's line starts a line of its own" \
		"<4>FAN control driver initialized." "$(echo "$log" | grep -F 'FAN control driver')"
	rmmod brezlo
	dmesg -c >/dev/null
}

# ---- Values of mask, from the shared table: at load time, and written to
# the parameter file (with echo's newline) while loaded with mask=3.  The
# table has a column for 2.6.18 and one for today's kernels (6).
mask_settings() { # calls "$1 VALUE RESULT" for each line of the table
	while IFS='|' read -r value result_2618 result_6; do
		case $value in '#'*) continue ;; esac
		[ -n "$result_6" ] || continue
		[ -n "$old" ] && result=$result_2618 || result=$result_6
		"$1" "$value" "$result"
	done <"$dir/mask-settings.txt"
}
load_setting() { # VALUE RESULT
	modprobe brezlo "mask=$1" 2>/dev/null
	rc=$?
	case $2 in
	EINVAL | ERANGE)
		ksft_expect "load with mask=[$1] fails" "1 not loaded absent" \
			"$rc $(loaded) $(present /proc/brezlo)" ;;
	*)
		ksft_expect "load with mask=[$1] sets it" "0 $2" "$rc $(cat $param)"
		rmmod brezlo ;;
	esac
}
file_setting() { # VALUE RESULT
	# shellcheck disable=SC2116 # the echo is the write
	out=$(echo "$1" 2>&1 >$param)
	case $2 in
	EINVAL) ksft_expect "mask file refuses [$1]" "sh: write error: Invalid argument 3" \
		"$out $(cat $param)" ;;
	ERANGE) ksft_expect "mask file refuses [$1]" "sh: write error: Numerical result out of range 3" \
		"$out $(cat $param)" ;;
	*)
		ksft_expect "mask file takes [$1]" " $2" "$out $(cat $param)"
		echo 3 >$param ;;
	esac
}
case_mask_settings() {
	mask_settings load_setting
	modprobe brezlo mask=3
	mask_settings file_setting
	rmmod brezlo
	dmesg -c >/dev/null
}

# ---- Nothing left behind by the loads, unloads and file operations: a
# kmemleak scan finds no unreferenced memory.  It reports only objects older
# than 5 s, so it waits that long after the last unload.
case_kmemleak() {
	name="kmemleak: nothing left behind by the loads, unloads and file operations"
	if [ ! -e $kmemleak ]; then
		ksft_skip "$name" "this kernel has no kmemleak"
		return
	fi
	sleep 6
	echo scan >$kmemleak
	echo scan >$kmemleak
	leaks=$(cat $kmemleak)
	ksft_expect "$name" "" "$(echo "$leaks" | head -n 20)"
	dmesg -c >/dev/null
}

if [ -n "${2-}" ]; then
	"case_$2"
	exit
fi

KSFT_STATE=/tmp/ksft.state
export KSFT_STATE
ksft_start
# Each case and its bound in seconds.
for c in boot_state:10 load:10 parameter:10 file_operations:300 stress:60 inject:120 \
	unprivileged:10 unload:10 load_mask_0:10 load_bad_setting:10 read_only_ops:10 failed_load:10 \
	mask_settings:60 kmemleak:60; do
	timeout -s KILL "${c#*:}" sh "$0" "$dir" "${c%:*}" </dev/null
	rc=$?
	# busybox timeout: the status of a program that it killed.
	[ "$rc" != 137 ] || ksft_fail "case ${c%:*}" "no end within ${c#*:} s: killed"
done
ksft_finish
echo "# guest tests: done"
