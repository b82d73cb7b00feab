// A setting of this machine's kernel written to its control file (a
// user namespace's id maps, a control group's limits): in one write, as
// those files take it.
#pragma once

#include <string>

namespace kestralo {

// Whether all of `text` went into `path` in one write.
bool write_control_file(const std::string &path, const std::string &text);

}  // namespace kestralo
