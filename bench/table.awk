# Prints bench/run's table from the figures that its parts gathered, one per
# line:
#   info KEY VALUE...             about the run (release, machine, counts)
#   sample KEY REPETITION VALUE   one timed repetition of a measurement
#   value KEY VALUE               a figure measured once (instructions)
#   top KEY COUNT FUNCTION        a function's share of a call's instructions
#   size KERNEL.FILE TEXT DATA BSS  arm-linux-gnueabi-size of a file built
#                                 for a board kernel
# Each timed row is the median over the repetitions with the spread p25..p75;
# a ratio is taken within each round (the files of a round are timed one after
# another), and its row is the median of those ratios, with their spread.

# The rows of the table, one a line, fields split by "|":
#   time|LABEL|FILE              a board kernel's time per call of FILE
#                                (write.brezlo: the file's key)
#   ratio|LABEL|NUM|DEN|GOAL     NUM's time over DEN's, with the goal GOAL
#                                (a number; "design": the design's, below;
#                                "version": the goal against the kernel's own
#                                sequential file, below; empty: none)
#   host|LABEL|KEY               a call on the host kernel
#   size|LABEL|FILE|GOAL         the size of FILE built for a board kernel,
#                                with a goal on its text (empty: none)
BEGIN {
	rows = \
	"time|write \"1\\n\" to open /proc/brezlo|write.brezlo\n" \
	"time|write \"1\\n\" to open /proc/bplain (plain C)|write.plain\n" \
	"time|write \"1\\n\" to open /proc/bfloor (floor)|write.floor\n" \
	"time|write \"1\\n\" to open /proc/bfcopy|write.floorcopy\n" \
	"time|write \"1\\n\" to open .../brezlo/parameters/mask|write.param\n" \
	"time|write \"1\\n\" to open /dev/null|write.null\n" \
	"ratio|control write / plain C (the design)|write.brezlo|write.plain|design\n" \
	"ratio|plain C / floor with user copy (the work)|write.plain|write.floorcopy|\n" \
	"ratio|floor with user copy / floor (the copy)|write.floorcopy|write.floor|\n" \
	"ratio|control write / floor|write.brezlo|write.floor|1.1\n" \
	"ratio|control write / parameter write|write.brezlo|write.param|\n" \
	"ratio|floor / /dev/null|write.floor|write.null|\n" \
	"time|read cycle of /proc/brezlo|read.brezlo\n" \
	"time|read cycle of /proc/bplain (plain C)|read.plain\n" \
	"time|read cycle of /proc/bfloor (floor)|read.floor\n" \
	"time|read cycle of /proc/version|read.version\n" \
	"ratio|status read / plain C (the design)|read.brezlo|read.plain|design\n" \
	"ratio|plain C / floor (the work)|read.plain|read.floor|\n" \
	"ratio|status read / floor|read.brezlo|read.floor|1.05\n" \
	"ratio|status read / /proc/version|read.brezlo|read.version|version\n" \
	"ratio|floor / /proc/version|read.floor|read.version|"
	board_rows = split(rows, board_row, "\n")
	rows = \
	"host|write \"1\\n\" to /proc/brezlo|write.brezlo\n" \
	"host|write \"1\\n\" to /dev/null|write.null\n" \
	"host|read cycle of /proc/brezlo|read.brezlo\n" \
	"host|read cycle of /proc/version|read.version"
	host_rows = split(rows, host_row, "\n")
	rows = \
	"size|brezlo.ko|brezlo.ko|\n" \
	"size|brezlo_main.o (brezlo.cpp: the module)|brezlo_main.o|1024\n" \
	"size|linux/brezlo_*.o (the binding)|binding.o|\n" \
	"size|bench_plain.ko (the driver in plain C)|bench_plain.ko|\n" \
	"size|bench_floor.ko (the floors)|bench_floor.ko|"
	size_rows = split(rows, size_row, "\n")
	# The design's goal, judged on the instruction counts: on the board's
	# own kernel, where the module calls the kernel directly, 1.01; on
	# today's, which the binding translates, 1.02.
	design_goal["2.6.18"] = 1.01
	design_goal["today"] = 1.02
	# Against /proc/version, a sequential file from 2.6.25 on; before, a
	# read_proc file, which takes a page per read: not a peer there.
	version_goal = 1.05
}

function sort(a, n, i, j, v) {
	for (i = 2; i <= n; i++) {
		v = a[i]
		for (j = i - 1; j >= 1 && a[j] > v; j--)
			a[j + 1] = a[j]
		a[j + 1] = v
	}
}

# The quantile q (0..1) of a[1..n], sorted, interpolated between neighbours.
function quantile(a, n, q, pos, lo) {
	pos = 1 + q * (n - 1)
	lo = int(pos)
	if (lo >= n)
		return a[n]
	return a[lo] + (pos - lo) * (a[lo + 1] - a[lo])
}

# "MEDIAN P25 P75" of the n values of a; empty when there are none.
function summary(a, n) {
	if (n == 0)
		return ""
	sort(a, n)
	return quantile(a, n, 0.5) " " quantile(a, n, 0.25) " " quantile(a, n, 0.75)
}

# The same from the samples of key.
function stats(key, a, n, r) {
	n = 0
	for (r = 0; r < rounds[key]; r++)
		if ((key, r) in sample)
			a[++n] = sample[key, r]
	return summary(a, n)
}

# The same for the ratios num/den of the rounds that have both.
function ratio_stats(num, den, a, n, r) {
	n = 0
	for (r = 0; r < rounds[num]; r++)
		if ((num, r) in sample && (den, r) in sample && sample[den, r] > 0)
			a[++n] = sample[num, r] / sample[den, r]
	return summary(a, n)
}

# Whether s, a summary, holds figures; says so on standard error if not.
function need(s, what) {
	if (s == "") {
		printf "bench: no figures for %s\n", what > "/dev/stderr"
		failed = 1
	}
	return s != ""
}

# A time in nanoseconds, in a unit that suits it.
function time(ns) {
	if (ns >= 100000)
		return sprintf("%.0f us", ns / 1000)
	if (ns >= 1000)
		return sprintf("%.2f us", ns / 1000)
	return sprintf("%.1f ns", ns)
}

function span(lo, hi) {
	if (lo >= 1000 || hi >= 1000)
		return sprintf("%.2f..%.2f us", lo / 1000, hi / 1000)
	return sprintf("%.1f..%.1f ns", lo, hi)
}

# The instruction count per call of key from the counting boot: the least
# over its rounds (a count varies only with what the kernel happens to do
# besides, such as a read cycle's allocations taking a slower path in some
# batches); empty when there is none.
function insn(key, r, least) {
	least = ""
	for (r = 0; r < rounds[key]; r++)
		if ((key, r) in sample && (least == "" || sample[key, r] < least))
			least = sample[key, r]
	return least
}

# K is the kernel's prefix (board.VERSION), F the file's key (write.brezlo).
function time_line(label, k, f, ins, icol, s, q) {
	ins = insn(k ".insn." f)
	icol = ins != "" ? sprintf("%12.0f", ins) : sprintf("%12s", "?")
	s = stats(k "." f)
	if (!need(s, k "." f))
		return
	split(s, q, " ")
	printf "  %-50s %11s   %-20s%s\n", label, time(q[1]), span(q[2], q[3]), icol
}

# A goal is judged on the median time, or with GOAL_INSN on the instruction
# counts (the same on any machine), where they were counted.
function ratio_line(label, k, num, den, goal, note, goal_insn, inum, iden, iratio, icol, s, q) {
	icol = sprintf("%12s", "")
	iratio = ""
	inum = insn(k ".insn." num)
	iden = insn(k ".insn." den)
	if (inum != "" && iden != "" && iden > 0) {
		iratio = inum / iden
		icol = sprintf("%11.3fx", iratio)
	}
	s = ratio_stats(k "." num, k "." den)
	if (!need(s, k "." num " / " den))
		return
	split(s, q, " ")
	printf "  %-50s %10.3fx   %-20s%s", label, q[1], sprintf("%.3f..%.3f", q[2], q[3]), icol
	if (goal != "" && goal_insn && iratio != "")
		printf "   goal <= %.2f in instructions: %s", goal,
			iratio <= goal ? "met" : "NOT met"
	else if (goal != "")
		printf "   goal <= %.2f: %s", goal, q[1] <= goal ? "met" : "NOT met"
	else if (note != "")
		printf "   %s", note
	printf "\n"
}

function host_line(label, key, s, q, t, sp, allocs, ins) {
	s = stats("host." key)
	if (!need(s, "host." key))
		return
	split(s, q, " ")
	t = time(q[1])
	sp = span(q[2], q[3])
	allocs = "?"
	s = stats("host." key ".allocs")
	if (need(s, "host." key ".allocs")) {
		split(s, q, " ")
		allocs = sprintf("%.3g", q[1])
	}
	ins = "?"
	if (need(("host." key ".instructions") in value ? "yes" : "", "host." key ".instructions"))
		ins = sprintf("%.0f", value["host." key ".instructions"])
	printf "  %-30s %11s   %-20s %11s %14s\n", label, t, sp, allocs, ins
}

function size_line(label, file, goal) {
	if (!need(file in text ? "yes" : "", "size of " file))
		return
	printf "  %-50s %8d %8d %8d", label, text[file], data[file], bss[file]
	if (goal != "")
		printf "   goal text < %d: %s", goal, text[file] < goal ? "met" : "NOT met"
	printf "\n"
}

# The group of one board kernel: its rows, in order.
function board_group(v, k, legacy, i, f, goal, note) {
	k = "board." v
	legacy = v ~ /^2\.6\.(1[0-9]|2[0-4])$/
	printf "\nEmulated board: Linux %s (%s, without the test kernel's checks), QEMU versatilepb;\n",
		info[k ".release"], info[k ".machine"]
	printf "%s boots x %s rounds, interleaved, ", info[k ".boots"], info[k ".rounds"]
	printf "of %s writes and %s read cycles per file each;\n", info[k ".writes"], info[k ".cycles"]
	printf "instructions per call (the least over the rounds) counted on one boot more under QEMU -icount,\n"
	printf "%s rounds of %s writes and %s read cycles\n",
		info[k ".insn.rounds"], info[k ".insn.writes"], info[k ".insn.cycles"]
	printf "  %-50s %11s   %-20s%12s\n", "per call", "median", "spread (p25..p75)",
		"instructions"
	for (i = 1; i <= board_rows; i++) {
		split(board_row[i], f, "|")
		if (f[1] == "time") {
			time_line(f[2], k, f[3])
			continue
		}
		goal = f[5]
		note = ""
		if (goal == "design")
			goal = v in design_goal ? design_goal[v] : design_goal["today"]
		else if (goal == "version" && legacy) {
			goal = ""
			note = "no goal: a read_proc file on this kernel"
		} else if (goal == "version")
			goal = version_goal
		ratio_line(f[2], k, f[3], f[4], goal, note, f[5] == "design")
	}
}

$1 == "info" {
	v = $3
	for (i = 4; i <= NF; i++)
		v = v " " $i
	info[$2] = v
}
$1 == "sample" {
	sample[$2, $3] = $4
	if ($3 + 1 > rounds[$2])
		rounds[$2] = $3 + 1
}
$1 == "value" {
	value[$2] = $3
}
$1 == "top" {
	tops[$2] = tops[$2] (tops[$2] == "" ? "" : ", ") $4 " " $3
}
$1 == "size" {
	text[$2] = $3
	data[$2] = $4
	bss[$2] = $5
}

END {
	printf "brezlo benchmarks%s\n", info["mode"] == "short" ? " (short run)" : ""

	nk = split(info["board.kernels"], kernels, " ")
	for (i = 1; i <= nk; i++)
		board_group(kernels[i])
	for (key in info)
		if (key ~ /^skipped\./)
			printf "\nEmulated board: Linux %s skipped: %s\n", substr(key, 9), info[key]

	printf "\nHost kernel (%s build): Google Benchmark, %s repetitions, interleaved;\n",
		info["host.build"], info["host.repetitions"]
	printf "instructions per call by valgrind's callgrind over %s calls\n", info["host.calls"]
	printf "  %-30s %11s   %-20s %11s %14s\n", "per call", "median", "spread (p25..p75)",
		"heap allocs", "instructions"
	for (i = 1; i <= host_rows; i++) {
		split(host_row[i], f, "|")
		host_line(f[2], f[3])
	}
	if ("host.write.brezlo" in tops)
		printf "  control write, instructions by function: %s\n", tops["host.write.brezlo"]
	if ("host.read.brezlo" in tops)
		printf "  status read, instructions by function: %s\n", tops["host.read.brezlo"]

	printf "\nSize for ARMv5 (%s)\n", info["size.tool"]
	printf "  %-50s %8s %8s %8s\n", "", "text", "data", "bss"
	for (i = 1; i <= nk; i++) {
		printf "  Linux %s\n", kernels[i]
		for (j = 1; j <= size_rows; j++) {
			split(size_row[j], f, "|")
			size_line(f[2], kernels[i] "." f[3], f[4])
		}
	}
	exit failed
}
