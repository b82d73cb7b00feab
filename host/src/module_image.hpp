// What the loader and modinfo read from a module file before it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace hostkernel {

struct ModuleImage {
  std::string name;                    // from the module record
  std::vector<std::string> modinfo;    // "tag=value" entries, in order
  std::vector<std::string> undefined;  // symbols the module needs from the kernel
  // Weak undefined symbols: where each one's dynamic symbol entry is in the
  // file, so that the loader can make those the kernel does not export 0.
  struct WeakSymbol {
    std::string name;
    std::uint64_t offset;
  };
  std::vector<WeakSymbol> weak_undefined;
  bool has_record = false;
  bool native = false;               // built for the machine this kernel runs on
  std::uint64_t record_address = 0;  // section addresses, relative to the load base
  std::uint64_t params_address = 0;
  std::uint64_t params_size = 0;
  std::uint64_t memory_size = 0;
  // The sections that are loaded (SHF_ALLOC), by name, with their addresses
  // relative to the load base.
  std::vector<std::pair<std::string, std::uint64_t>> loaded_sections;
};

// 0, or -ENOENT (no such file) or -ENOEXEC (not an ELF file).  An ELF file
// that is no module reads with has_record false.
int read_module_image(const std::filesystem::path &file, ModuleImage &image);

}  // namespace hostkernel
