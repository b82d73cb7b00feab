# shellcheck shell=sh
# Boots the emulated board for one job (sourced by board/qemu/console and
# board/qemu/test, not run).  board_boot MODE JOBDIR: MODE is "interactive"
# or "batch"; JOBDIR holds the files of the job, which the guest finds under
# /job (run: the script that it runs in batch mode).  The job's standard output
# and error are this process's; the exit status is the job's, or
# BOARD_STOPPED (common.sh) for a board that stopped first.  BOARD_TIMEOUT,
# if set, is how many seconds the board may run at most; BOARD_QEMU_OPTIONS,
# if set, are more options for QEMU (the benchmarks count instructions with
# -icount); BOARD_CONSOLE_LOG, if set, is a file that receives what the kernel
# printed on its console; BOARD_MEMORY, if set, is the board's memory in MiB
# (else the consoles' default, scripts/console-options.sh).

# Copies a serial line's output as it comes, less the NUL bytes at its
# start: 2.6.18's PL011 driver writes one at each first open of a port, to
# provoke its transmit interrupt in a loopback mode that QEMU does not model.
. "$BOARD_TOP/scripts/console-options.sh"

board_copy() {
	perl -e '$| = 1; my $start = 1;
		while (sysread(STDIN, my $b, 4096)) {
			if ($start) { $b =~ s/^\0+//; $start = 0 if length $b; }
			syswrite(STDOUT, $b) if length $b;
		}'
}

# board_qemu: the board, in QEMU (board_boot's variables), as this process.
board_qemu() {
	# A kernel panic reboots after a second, which ends QEMU (-no-reboot):
	# 2.6.18 reboots only for a positive panic=, and waits for ever otherwise.
	# shellcheck disable=SC2086
	QEMU_AUDIO_DRV=none exec ${BOARD_TIMEOUT:+timeout "$BOARD_TIMEOUT"} qemu-system-arm -M versatilepb \
		-m "${BOARD_MEMORY:-$co_memory_default}M" -nodefaults -display none -monitor none -no-reboot \
		-kernel "$BOARD_KERNEL" ${BOARD_DTB:+-dtb "$BOARD_DTB"} -initrd "$tmp/initrd" \
		-append "console=ttyAMA0 loglevel=4 printk.time=0 panic=1" ${BOARD_QEMU_OPTIONS-} \
		-serial "file:$tmp/console.log" $out $ctl \
		>"$tmp/qemu.log" 2>&1 </dev/null
}

board_boot() {
	mode=$1 jobdir=$2
	tmp=$(mktemp -d)

	rows=24 cols=80
	if [ "$mode" = interactive ]; then
		# Two words: the terminal's rows and columns.
		# shellcheck disable=SC2046
		set -- $(stty size 2>/dev/null || echo 24 80)
		rows=$1 cols=$2
	fi
	printf 'mode=%s\nrows=%s\ncols=%s\nterm=%s\n' "$mode" "$rows" "$cols" "${TERM:-vt100}" \
		>"$jobdir/env"

	# The job, appended to the board's initramfs as a second archive.
	{
		(cd "$jobdir" && find . -mindepth 1 -type d | sort | sed 's|^\.\(.*\)|dir /job\1 0755 0 0|')
		(cd "$jobdir" && find . -type f | sort | sed "s|^\.\(.*\)|file /job\1 $jobdir\1 0755 0 0|")
	} >"$tmp/job.list"
	cp "$BOARD_INITRAMFS" "$tmp/initrd"
	"$BOARD_GEN_INIT_CPIO" "$tmp/job.list" | gzip -n -1 >>"$tmp/initrd"

	# QEMU's own messages go to a log.  The job's output comes through
	# FIFOs and is copied by this process to its own standard output and
	# error, so that it goes on where they stand (QEMU opening them anew
	# would write a file from its start); so does the terminal's input.
	mkfifo "$tmp/out" "$tmp/err"
	board_copy <"$tmp/out" &
	outpid=$!
	board_copy <"$tmp/err" >&2 &
	errpid=$!
	inpid=
	if [ "$mode" = interactive ]; then
		mkfifo "$tmp/term.in"
		ln -s out "$tmp/term.out"
		exec 5<&0
		out="-chardev pipe,id=term,path=$tmp/term -serial chardev:term -serial file:$tmp/err"
		# The fourth line both ways: the status from the board, the
		# terminal's window size to it at each change.
		mkfifo "$tmp/ctl.in"
		: >"$tmp/status"
		ln -s status "$tmp/ctl.out"
		ctl="-chardev pipe,id=ctl,path=$tmp/ctl -serial chardev:ctl"
		saved=$(stty -g)
		printf 'board: booting the emulated board, Linux %s (Ctrl-] powers it off at any time)\n' \
			"$BOARD_RELEASE" >&2
		stty raw -echo
	else
		out="-serial file:$tmp/out -serial file:$tmp/err"
		ctl="-serial file:$tmp/status"
	fi
	rc=0
	board_qemu &
	qemu=$!
	if [ "$mode" = interactive ]; then
		# The terminal's input, passed on to the board but for Ctrl-] (the
		# escape), which powers the board off from here, whatever it runs
		# (a modprobe -r that waits for ever); and at each change of the
		# terminal's window (SIGWINCH), its rows and columns, which the
		# board's init gives its terminal.
		perl -e '$| = 1; my ($mark, $pid, $ctl) = @ARGV;
			open(my $sizes, ">", $ctl) or die "$ctl: $!";
			$sizes->autoflush(1);
			$SIG{WINCH} = sub {
				my $ws = "\0" x 8;
				ioctl(STDIN, 0x5413, $ws) or return;   # TIOCGWINSZ
				my ($rows, $cols) = unpack("S2", $ws);
				print $sizes "$rows $cols\n";
			};
			for (;;) {
				my $n = sysread(STDIN, my $b, 4096);
				if (!defined $n) { next if $!{EINTR}; last; }
				last if $n == 0;
				my $i = index($b, "\x1d");
				if ($i >= 0) {
					syswrite(STDOUT, substr($b, 0, $i));
					open(my $f, ">", $mark) and close $f;
					kill "TERM", $pid;
					exit 0;
				}
				syswrite(STDOUT, $b);
			}' "$tmp/escaped" "$qemu" "$tmp/ctl.in" <&5 >"$tmp/term.in" &
		inpid=$!
	fi
	wait "$qemu" || rc=$?
	if [ "$mode" = interactive ]; then
		stty "$saved"
		kill "$inpid" 2>/dev/null || :
	fi
	# QEMU has closed the FIFOs, unless it did not get as far as opening them.
	[ "$rc" = 0 ] || kill "$outpid" "$errpid" 2>/dev/null || :
	wait "$outpid" "$errpid" || :
	[ -z "${BOARD_CONSOLE_LOG-}" ] || cp "$tmp/console.log" "$BOARD_CONSOLE_LOG" 2>/dev/null || :
	status=$(tr -d '\r' 2>/dev/null <"$tmp/status" | tail -n 1)
	if [ -f "$tmp/escaped" ]; then
		echo "board: powered off from the terminal (Ctrl-])" >&2
		status=130
	elif [ "$rc" != 0 ] || [ -z "$status" ]; then
		{
			echo "board: the board stopped without finishing its job (QEMU status $rc)"
			tail -n 30 "$tmp/qemu.log" "$tmp/console.log"
		} >&2
		status=$BOARD_STOPPED
	fi
	rm -rf "$tmp"
	return "$status"
}
