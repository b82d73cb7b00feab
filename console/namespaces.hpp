// The console's own namespaces: a mount namespace, so that the board's root
// file system and the kernel's files are seen by the console's programs
// alone, and for a user who is not root a user namespace as well, in which
// the user is the board's root and, where /etc/subuid and /etc/subgid grant
// the user a range, one id of it is the board's nobody (newuidmap,
// newgidmap).
#pragma once

namespace kestralo {

// What the console can have where it runs.
struct Namespaces {
  bool kernel_files = true;  // FUSE can be mounted: /proc and /sys
};

// Enters them.  Says on standard error, in one line each, what is missing and
// how to have it; throws std::runtime_error when the console cannot run.
Namespaces enter_namespaces();

}  // namespace kestralo
