// A file that goes into the board (busybox, the users, the module, the
// script), copied with the caller's rights before the console becomes the
// board's user, who may not read it (root's are another user's files).
#pragma once

#include <filesystem>

namespace kestralo {

class FileCopy {
 public:
  // Copies `from` into a memory file.  Throws when it cannot be read.
  explicit FileCopy(const std::filesystem::path &from);
  ~FileCopy();
  FileCopy(const FileCopy &) = delete;
  FileCopy &operator=(const FileCopy &) = delete;

  // Where the copy is read, by any user of this process: /proc/self/fd/N.
  [[nodiscard]] const std::filesystem::path &path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace kestralo
