// The console's own namespaces: a mount namespace, so that the board's root
// file system and the kernel's files are seen by the console's programs
// alone, and for a user who is not root a user namespace as well, in which
// the user is the board's root.
#pragma once

namespace kestralo {

// Enters them.  Throws std::runtime_error when the mount namespace cannot be
// had; says on standard error, in one line each, what is missing otherwise.
void enter_namespaces();

}  // namespace kestralo
