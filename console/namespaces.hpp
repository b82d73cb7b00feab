// The console's own namespaces: a user namespace in which the user who runs
// the console is the board's root and one id is the board's nobody (the
// first of the range that /etc/subuid and /etc/subgid grant, through
// newuidmap and newgidmap), or for root two ids that nothing else on this
// machine has (never uid 0: root_board_base in namespaces.cpp); with
// its own mounts, so that the board's root file system and the kernel's
// files are seen by the console's programs alone; its own host name, network
// and IPC, so that nothing the board's root does reaches this machine; and
// a session keyring of its own.
#pragma once

namespace kestralo {

// Enters them.  Says on standard error, in one line each, what is missing and
// how to have it; throws when the console cannot run.  The process keeps
// the caller's ids, to open what it needs in the namespaces, until
// become_board_root().
void enter_namespaces();

// Takes the ids of the board's root (the caller's, or root's board's) and
// a session keyring of the board's own.
void become_board_root();

}  // namespace kestralo
