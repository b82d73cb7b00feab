// A module file as the loader reads it: a relocatable ELF object whose
// headers, section names, symbol table and string tables have been checked
// against the file before anything else reads them, as 2.6.18's load_module
// checks them (and where it trusts the file, checked all the same).
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostkernel {

struct ModuleImage {
  // The image's tables come from scratch memory, which the load frees
  // whole: a load leaves the kernel's heap as it found it.
  explicit ModuleImage(std::pmr::memory_resource *scratch = std::pmr::get_default_resource())
      : sections(scratch), symbols(scratch), modinfo_entries(scratch) {}

  std::span<const unsigned char> file;
  Elf64_Ehdr header{};
  std::pmr::vector<Elf64_Shdr> sections;  // copies: the file need not be aligned
  std::pmr::vector<Elf64_Sym> symbols;    // of the symbol table, entry 0 included
  unsigned int symtab = 0;                // section indexes; 0 where there is none
  unsigned int strtab = 0;
  unsigned int record = 0;  // .gnu.linkonce.this_module
  unsigned int params = 0;  // __param
  unsigned int modinfo = 0;
  std::string name;                                    // from the module record
  std::pmr::vector<std::string_view> modinfo_entries;  // "tag=value", in order, in the file
  bool quiet = false;                                  // refusals are not logged

  [[nodiscard]] std::string_view section_name(unsigned int index) const;
  // A symbol's name; checked to lie in the string table.
  [[nodiscard]] std::string_view symbol_name(const Elf64_Sym &sym) const;
  [[nodiscard]] std::span<const unsigned char> contents(unsigned int index) const;
  [[nodiscard]] std::optional<std::string_view> modinfo_value(std::string_view tag) const;
};

// Checks a module file and reads it into a new image: 0, or -ENOEXEC with
// the reason in the kernel's log unless quiet.  The file must outlive the
// image.
int read_module_image(std::span<const unsigned char> file, ModuleImage &image, bool quiet = false);

}  // namespace hostkernel
