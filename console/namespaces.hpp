// The console's own namespaces: a user namespace in which the user who runs
// the console (root or not) is the board's root and one id is the board's
// nobody (root's own, or for another user the first of the range that
// /etc/subuid and /etc/subgid grant, through newuidmap and newgidmap); with
// its own mounts, so that the board's root file system and the kernel's
// files are seen by the console's programs alone; its own host name, network
// and IPC, so that nothing the board's root does reaches this machine.
#pragma once

namespace kestralo {

// Enters them.  Says on standard error, in one line each, what is missing and
// how to have it; throws when the console cannot run.
void enter_namespaces();

}  // namespace kestralo
