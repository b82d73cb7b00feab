// The run's directory in the temporary directory: where the supervisor
// builds its root before it enters it.
#pragma once

#include <filesystem>

namespace kestralo {

// A run's directory goes as soon as its supervisor has entered its own
// root, a few milliseconds after the start; one that a run killed sooner
// left behind goes at the next run.  Only an empty one of this user's, a
// minute old: a younger one may be another run's, starting.
void remove_left_behind(const std::filesystem::path &temporary);

}  // namespace kestralo
