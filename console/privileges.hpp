// What the supervisor keeps of its privileges once the board runs, and the
// report of a fault in it (most likely a module's).
#pragma once

namespace kestralo {

// What the supervisor keeps once the board runs: reaching into its callers'
// memory and /proc files (whatever their user: a caller's /proc/PID/mem is
// its user's file, 0600), and signalling them.  It
// can gain nothing more, not even by executing a program, and it cannot be
// traced or read by the board's root.
void drop_privileges();

// A fault in the supervisor is most likely a module's: the console ends
// with a line that names it, as the board's kernel would print an oops.
void catch_faults();

}  // namespace kestralo
