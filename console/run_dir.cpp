#include "run_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

namespace kestralo {
namespace fs = std::filesystem;

void remove_left_behind(const fs::path &temporary) {
  std::error_code error;
  const auto now = std::chrono::system_clock::now();
  for (const auto &entry : fs::directory_iterator(temporary, error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (!name.starts_with("kestralo-") || name.size() != std::strlen("kestralo-XXXXXX") ||
        ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - modified > std::chrono::minutes(1)) ::rmdir(entry.path().c_str());
  }
}

}  // namespace kestralo
