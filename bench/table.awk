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

# Sets med, p25 and p75 from the n values of a; false when there are none.
function summarize(a, n) {
	if (n == 0)
		return 0
	sort(a, n)
	med = quantile(a, n, 0.5)
	p25 = quantile(a, n, 0.25)
	p75 = quantile(a, n, 0.75)
	return 1
}

# The same from the samples of key.
function stats(key, a, n, r) {
	n = 0
	for (r = 0; r < rounds[key]; r++)
		if ((key, r) in sample)
			a[++n] = sample[key, r]
	return summarize(a, n)
}

# The same for the ratios num/den of the rounds that have both.
function ratio_stats(num, den, a, n, r) {
	n = 0
	for (r = 0; r < rounds[num]; r++)
		if ((num, r) in sample && (den, r) in sample && sample[den, r] > 0)
			a[++n] = sample[num, r] / sample[den, r]
	return summarize(a, n)
}

function need(ok, what) {
	if (!ok) {
		printf "bench: no figures for %s\n", what > "/dev/stderr"
		failed = 1
	}
	return ok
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

# The instruction count per call of key from the counting boot, in ins: the
# least over its rounds (a count varies only with what the kernel happens to
# do besides, such as a read cycle's allocations taking a slower path in some
# batches); false when there is none.
function insn(key, r, n) {
	n = 0
	for (r = 0; r < rounds[key]; r++)
		if ((key, r) in sample && (n++ == 0 || sample[key, r] < ins))
			ins = sample[key, r]
	return n > 0
}

# K is the kernel's prefix (board.VERSION), F the file's key (write.brezlo).
function time_row(label, k, f, icol) {
	icol = insn(k ".insn." f) ? sprintf("%12.0f", ins) : sprintf("%12s", "?")
	if (!need(stats(k "." f), k "." f))
		return
	printf "  %-50s %11s   %-20s%s\n", label, time(med), span(p25, p75), icol
}

# A goal is judged on the median time, or with GOAL_INSN on the instruction
# counts (the same on any machine), where they were counted.
function ratio_row(label, k, num, den, goal, note, goal_insn, inum, iratio, icol) {
	icol = sprintf("%12s", "")
	iratio = ""
	if (insn(k ".insn." num)) {
		inum = ins
		if (insn(k ".insn." den) && ins > 0) {
			iratio = inum / ins
			icol = sprintf("%11.3fx", iratio)
		}
	}
	if (!need(ratio_stats(k "." num, k "." den), k "." num " / " den))
		return
	printf "  %-50s %10.3fx   %-20s%s", label, med, sprintf("%.3f..%.3f", p25, p75), icol
	if (goal != "" && goal_insn && iratio != "")
		printf "   goal <= %.2f in instructions: %s", goal,
			iratio <= goal ? "met" : "NOT met"
	else if (goal != "")
		printf "   goal <= %.2f: %s", goal, med <= goal ? "met" : "NOT met"
	else if (note != "")
		printf "   %s", note
	printf "\n"
}

function host_row(label, key, allocs, ins) {
	if (!need(stats("host." key), "host." key))
		return
	t = time(med)
	s = span(p25, p75)
	allocs = "?"
	if (need(stats("host." key ".allocs"), "host." key ".allocs"))
		allocs = sprintf("%.3g", med)
	ins = "?"
	if (need(("host." key ".instructions") in value, "host." key ".instructions"))
		ins = sprintf("%.0f", value["host." key ".instructions"])
	printf "  %-30s %11s   %-20s %11s %14s\n", label, t, s, allocs, ins
}

function size_row(label, file, goal) {
	if (!need(file in text, "size of " file))
		return
	printf "  %-50s %8d %8d %8d", label, text[file], data[file], bss[file]
	if (goal != "")
		printf "   goal text < %d: %s", goal, text[file] < goal ? "met" : "NOT met"
	printf "\n"
}

# The group of one board kernel.
function board_group(v, k, legacy, design) {
	k = "board." v
	# The design's goal: on the board's own kernel, where the module calls
	# the kernel directly, 1.01; on today's, which the binding translates,
	# 1.02.
	design = v == "2.6.18" ? 1.01 : 1.02
	printf "\nEmulated board: Linux %s (%s, without the test kernel's checks), QEMU versatilepb;\n",
		info[k ".release"], info[k ".machine"]
	printf "%s boots x %s rounds, interleaved, ", info[k ".boots"], info[k ".rounds"]
	printf "of %s writes and %s read cycles per file each;\n", info[k ".writes"], info[k ".cycles"]
	printf "instructions per call (the least over the rounds) counted on one boot more under QEMU -icount,\n"
	printf "%s rounds of %s writes and %s read cycles\n",
		info[k ".insn.rounds"], info[k ".insn.writes"], info[k ".insn.cycles"]
	printf "  %-50s %11s   %-20s%12s\n", "per call", "median", "spread (p25..p75)",
		"instructions"
	time_row("write \"1\\n\" to open /proc/brezlo", k, "write.brezlo")
	time_row("write \"1\\n\" to open /proc/bplain (plain C)", k, "write.plain")
	time_row("write \"1\\n\" to open /proc/bfloor (floor)", k, "write.floor")
	time_row("write \"1\\n\" to open /proc/bfcopy", k, "write.floorcopy")
	time_row("write \"1\\n\" to open .../brezlo/parameters/mask", k, "write.param")
	time_row("write \"1\\n\" to open /dev/null", k, "write.null")
	ratio_row("control write / plain C (the design)", k, "write.brezlo", "write.plain", design,
		"", 1)
	ratio_row("plain C / floor with user copy (the work)", k, "write.plain", "write.floorcopy")
	ratio_row("floor with user copy / floor (the copy)", k, "write.floorcopy", "write.floor")
	ratio_row("control write / floor", k, "write.brezlo", "write.floor", 1.1)
	ratio_row("control write / parameter write", k, "write.brezlo", "write.param")
	ratio_row("floor / /dev/null", k, "write.floor", "write.null")
	time_row("read cycle of /proc/brezlo", k, "read.brezlo")
	time_row("read cycle of /proc/bplain (plain C)", k, "read.plain")
	time_row("read cycle of /proc/bfloor (floor)", k, "read.floor")
	time_row("read cycle of /proc/version", k, "read.version")
	ratio_row("status read / plain C (the design)", k, "read.brezlo", "read.plain", design,
		"", 1)
	ratio_row("plain C / floor (the work)", k, "read.plain", "read.floor")
	ratio_row("status read / floor", k, "read.brezlo", "read.floor", 1.05)
	# Before 2.6.25's seq_file version, /proc/version is a read_proc file,
	# which takes a page per read: not a peer of a sequential file there.
	legacy = v ~ /^2\.6\.(1[0-9]|2[0-4])$/
	ratio_row("status read / /proc/version", k, "read.brezlo", "read.version",
		legacy ? "" : 1.05, legacy ? "no goal: a read_proc file on this kernel" : "")
	ratio_row("floor / /proc/version", k, "read.floor", "read.version")
}

function size_group(v) {
	printf "  Linux %s\n", v
	size_row("brezlo.ko", v ".brezlo.ko", "")
	size_row("brezlo_main.o (brezlo.cpp: the module)", v ".brezlo_main.o", 1024)
	size_row("linux/brezlo_kapi.o (the binding)", v ".brezlo_kapi.o", "")
	size_row("bench_plain.ko (the driver in plain C)", v ".bench_plain.ko", "")
	size_row("bench_floor.ko (the floors)", v ".bench_floor.ko", "")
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
	host_row("write \"1\\n\" to /proc/brezlo", "write.brezlo")
	host_row("write \"1\\n\" to /dev/null", "write.null")
	host_row("read cycle of /proc/brezlo", "read.brezlo")
	host_row("read cycle of /proc/version", "read.version")
	if ("host.write.brezlo" in tops)
		printf "  control write, instructions by function: %s\n", tops["host.write.brezlo"]
	if ("host.read.brezlo" in tops)
		printf "  status read, instructions by function: %s\n", tops["host.read.brezlo"]

	printf "\nSize for ARMv5 (%s)\n", info["size.tool"]
	printf "  %-50s %8s %8s %8s\n", "", "text", "data", "bss"
	for (i = 1; i <= nk; i++)
		size_group(kernels[i])
	exit failed
}
