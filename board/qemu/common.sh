# Shared settings of the emulated-board scripts (sourced, not run).

# The kernel series the board runs: Debian's linux-source-$KVER_SERIES.
KVER_SERIES=${BREZLO_KVER_SERIES:-6.1}

# Everything built for the board lives outside the checkout, once per machine.
CACHE=${BREZLO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brezlo}
mkdir -p "$CACHE"

CROSS_COMPILE=arm-linux-gnueabi-
export ARCH=arm CROSS_COMPILE

# The compiler of the board's own programs (busybox, the guest tests and
# benchmarks), which are static and built against musl: they run on the
# board's 2.6.18 kernel too, where glibc's do not (they fault at their start
# there: no AT_RANDOM before 2.6.29).
GUEST_CC=arm-linux-musleabi-gcc

log() { printf 'board: %s\n' "$*" >&2; }
