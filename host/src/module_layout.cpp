// kernel/module.c (layout_sections, simplify_symbols) and
// arch/x86_64/kernel/module.c (apply_relocate_add, in the words of
// arch/arm/kernel/module.c): a module laid out in memory and relocated.
#include "module_layout.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "hostkernel/exports.hpp"
#include "hostkernel/module_record.h"
#include "kapi/kernel.h"

namespace hostkernel {
namespace {

#ifdef HOSTKERNEL_INSTRUMENTED
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif

constexpr std::uint64_t page = 4096;
// What 2.6.18 reads of a module at most (64 MiB), here for its memory.
constexpr std::uint64_t max_module_size = 64ULL << 20;

// The six parts of a module's memory, in the order they are laid out: core
// text, read-only data and data, then the same for the init sections.
enum Part : unsigned { text, rodata, data, parts_per_area };
constexpr unsigned part_count = 2 * parts_per_area;

// A call to an export out of reach of a 32-bit displacement goes through a
// stub, "jmp *slot(%rip)", and the slot holds the export's address; loads of
// an address from the offset table read such slots too.
constexpr std::size_t stub_size = 8;
constexpr std::size_t slot_size = 8;

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool fits_signed32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

std::uintptr_t thread_pointer() {
  std::uintptr_t tp;
  asm("mov %%fs:0, %0" : "=r"(tp));
  return tp;
}

// The constructor or destructor arrays' order: by priority (the number
// after the name), those without one last, as the linker sorts them.
unsigned long priority(std::string_view name, std::string_view array) {
  if (name.size() == array.size()) return std::numeric_limits<unsigned long>::max();
  unsigned long value = 0;
  for (const char c : name.substr(array.size() + 1))
    value = value * 10 + static_cast<unsigned long>(c >= '0' && c <= '9' ? c - '0' : 0);
  return value;
}

struct Symbol {
  std::uint64_t value = 0;
  bool usable = true;  // defined in memory the module has, or resolved
  bool tls = false;    // value is the offset from the thread pointer
  bool external = false;
  int stub = -1;  // its stub and slot, where it needs them
  int slot = -1;
};

class Layout {
 public:
  Layout(const ModuleImage &image, ModuleLayout &out)
      : image_(image),
        out_(out),
        part_of_(scratch()),
        offset_(scratch()),
        address_(scratch()),
        symbols_(scratch()),
        runs_(scratch()),
        run_named_(scratch()) {}
  int run();

 private:
  int assign_sections();
  void count_offset_table();
  int map();
  int simplify_symbols();
  [[nodiscard]] std::optional<std::uint64_t> linker_bound(std::string_view symbol) const;
  int apply_relocations();
  int apply_relocate_add(unsigned int relsec);
  int check_module_pointers();
  int protect();
  void collect_constructors();
  int make_debug_image();

  [[nodiscard]] const char *name() const { return image_.name.c_str(); }
  [[nodiscard]] std::pmr::memory_resource *scratch() const {
    return image_.sections.get_allocator().resource();
  }
  [[nodiscard]] bool in_part(std::uintptr_t address, std::size_t size, Part part) const;
  [[nodiscard]] bool in_module(std::uintptr_t address, std::size_t size) const;
  [[nodiscard]] bool in_text(std::uintptr_t address) const {
    return in_part(address, 1, text) ||
           in_part(address, 1, static_cast<Part>(text + parts_per_area));
  }

  const ModuleImage &image_;
  ModuleLayout &out_;
  std::pmr::vector<unsigned> part_of_;        // per section, for loaded ones
  std::pmr::vector<std::uint64_t> offset_;    // within its part
  std::pmr::vector<std::uintptr_t> address_;  // per section, once mapped
  std::array<std::uint64_t, part_count> size_{};
  std::array<std::uint64_t, part_count> start_{};  // from the mapping's start
  std::pmr::vector<Symbol> symbols_;
  std::size_t stubs_ = 0;
  std::size_t slots_ = 0;
  std::uint64_t stubs_at_ = 0;  // within core text
  std::uint64_t slots_at_ = 0;  // within core read-only data

 public:
  std::uint64_t mapped_ = 0;
  std::uint64_t core_size_ = 0;
  unsigned char *base_ = nullptr;
  std::span<const unsigned char> debug_image_;

 private:
  // The bounds of each run of same-named sections whose name could be a
  // symbol's: what __start_NAME and __stop_NAME are, as the linker makes them.
  struct Run {
    std::string_view name;
    unsigned part;
    std::uint64_t start, stop;
  };
  std::pmr::vector<Run> runs_;
  std::pmr::map<std::string_view, std::size_t> run_named_;  // the first run of each name
};

int Layout::run() {
  if (const int err = assign_sections(); err != 0) return err;
  count_offset_table();
  if (const int err = map(); err != 0) return err;
  int err = simplify_symbols();
  if (err == 0) err = apply_relocations();
  if (err == 0) err = check_module_pointers();
  if (err == 0) {
    collect_constructors();
    err = make_debug_image();
  }
  if (err == 0) err = protect();
  if (err != 0) {
    munmap(base_, mapped_);
    if (!debug_image_.empty())
      munmap(const_cast<unsigned char *>(debug_image_.data()), debug_image_.size());
    return err;
  }
  return 0;
}

// layout_sections: executable, then read-only, then writable sections, the
// ".init" ones apart; each part starts on a page of its own, so that each
// has its own protection.
int Layout::assign_sections() {
  const auto count = static_cast<unsigned>(image_.sections.size());
  part_of_.assign(count, part_count);
  offset_.assign(count, 0);
  // The sections of each run, in file order: those of one name that could
  // be a symbol's, with the same flags.
  std::pmr::map<std::pair<std::string_view, Elf64_Xword>, std::pmr::vector<unsigned>> runs_of(
      scratch());
  for (unsigned i = 1; i < count; ++i) {
    const Elf64_Shdr &s = image_.sections[i];
    if ((s.sh_flags & SHF_ALLOC) != 0 && is_identifier(image_.section_name(i)))
      runs_of[{image_.section_name(i), s.sh_flags}].push_back(i);
  }
  for (unsigned pass = text; pass < parts_per_area; ++pass) {
    for (unsigned i = 1; i < count; ++i) {
      const Elf64_Shdr &s = image_.sections[i];
      // 2.6.18 keeps no .modinfo in memory; an instrumented module's
      // records of its globals name those strings too.
      if ((s.sh_flags & SHF_ALLOC) == 0 || (i == image_.modinfo && !instrumented) ||
          part_of_[i] != part_count)
        continue;
      const bool exec = (s.sh_flags & SHF_EXECINSTR) != 0;
      const bool write = (s.sh_flags & SHF_WRITE) != 0;
      const unsigned part = exec ? text : write ? data : rodata;
      if (part != pass) continue;
      const std::string_view section = image_.section_name(i);
      if (exec && write) {
        printk(KERN_ERR "%s: section %.*s is writable and executable\n", name(),
               static_cast<int>(section.size()), section.data());
        return -ENOEXEC;
      }
      if ((s.sh_flags & SHF_TLS) != 0) {
        printk(KERN_ERR "%s: section %.*s is thread-local, which modules cannot have\n", name(),
               static_cast<int>(section.size()), section.data());
        return -ENOEXEC;
      }
      const unsigned area = section.starts_with(".init") ? unsigned{parts_per_area} : 0U;
      // Same-named sections stay together, so that the linker's bounds of
      // the name take in all of them.
      const bool run = is_identifier(section);
      const unsigned single[] = {i};
      const std::span<const unsigned> members =
          run ? std::span<const unsigned>(runs_of.at({section, s.sh_flags})) : single;
      for (const unsigned j : members) {
        const Elf64_Shdr &t = image_.sections[j];
        // The record and the parameters are read by the kernel as its
        // types, whatever alignment the file asks for.
        const std::uint64_t needed = j == image_.record   ? alignof(struct module)
                                     : j == image_.params ? alignof(kernel_param)
                                                          : 1;
        const std::uint64_t align = std::max<std::uint64_t>(t.sh_addralign, needed);
        if ((align & (align - 1)) != 0 || align > page || t.sh_size > max_module_size) {
          printk(KERN_ERR "%s: section %u of %lu bytes aligned to %lu cannot be loaded\n", name(),
                 j, static_cast<unsigned long>(t.sh_size), static_cast<unsigned long>(align));
          return -ENOEXEC;
        }
        std::uint64_t &size = size_[area + part];
        size = (size + align - 1) & ~(align - 1);
        if (j == i && run) {
          run_named_.emplace(section, runs_.size());
          runs_.push_back({section, area + part, size, size});
        }
        offset_[j] = size;
        part_of_[j] = area + part;
        size += t.sh_size;
        if (run) runs_.back().stop = size;
        if (size > max_module_size) {
          printk(KERN_ERR "%s: module too large to load\n", name());
          return -ENOMEM;
        }
      }
    }
  }
  return 0;
}

// Which symbols need a slot or a stub: those the offset-table relocations
// name, and the exports that calls name (a call may be out of direct reach).
void Layout::count_offset_table() {
  symbols_.assign(image_.symbols.size(), Symbol{});
  for (unsigned r = 1; r < image_.sections.size(); ++r) {
    const Elf64_Shdr &rel = image_.sections[r];
    if (rel.sh_type != SHT_RELA || rel.sh_info >= image_.sections.size() ||
        part_of_[rel.sh_info] == part_count || rel.sh_entsize != sizeof(Elf64_Rela))
      continue;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Rela) <= rel.sh_size; at += sizeof(Elf64_Rela)) {
      Elf64_Rela r_entry;
      std::memcpy(&r_entry, image_.file.data() + rel.sh_offset + at, sizeof r_entry);
      const auto sym = ELF64_R_SYM(r_entry.r_info);
      if (sym >= symbols_.size()) continue;
      Symbol &s = symbols_[sym];
      switch (ELF64_R_TYPE(r_entry.r_info)) {
        case R_X86_64_PLT32:
          if (image_.symbols[sym].st_shndx == SHN_UNDEF && s.stub < 0)
            s.stub = static_cast<int>(stubs_++);
          [[fallthrough]];
        case R_X86_64_GOTPCREL:
        case R_X86_64_GOTPCRELX:
        case R_X86_64_REX_GOTPCRELX:
        case R_X86_64_GOTTPOFF:
          if (s.slot < 0) s.slot = static_cast<int>(slots_++);
          break;
        default:
          break;
      }
    }
  }
  std::uint64_t &core_text = size_[text];
  stubs_at_ = (core_text + stub_size - 1) & ~(stub_size - 1);
  core_text = stubs_at_ + stubs_ * stub_size;
  std::uint64_t &core_rodata = size_[rodata];
  slots_at_ = (core_rodata + slot_size - 1) & ~(slot_size - 1);
  core_rodata = slots_at_ + slots_ * slot_size;
}

int Layout::map() {
  std::uint64_t at = 0;
  for (unsigned p = 0; p < part_count; ++p) {
    start_[p] = at;
    at += (size_[p] + page - 1) & ~(page - 1);
    if (p == data) core_size_ = at;
  }
  mapped_ = at;
  if (mapped_ == 0 || mapped_ > max_module_size) {
    printk(KERN_ERR "%s: module too large to load\n", name());
    return -ENOMEM;
  }
  // Near the kernel, so that most calls to its exports reach it directly
  // (a call's displacement is 32 bits); wherever the system puts it, the
  // stubs reach the rest.
  const auto kernel = reinterpret_cast<std::uintptr_t>(&printk);
  auto *hint = reinterpret_cast<void *>((kernel & ~(page - 1)) - mapped_ - (64ULL << 20));
  void *memory = mmap(hint, mapped_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    printk(KERN_ERR "%s: out of memory loading\n", name());
    return -ENOMEM;
  }
  base_ = static_cast<unsigned char *>(memory);
  address_.assign(image_.sections.size(), 0);
  for (unsigned i = 1; i < image_.sections.size(); ++i) {
    if (part_of_[i] == part_count) continue;
    address_[i] = reinterpret_cast<std::uintptr_t>(base_) + start_[part_of_[i]] + offset_[i];
    const auto bytes = image_.contents(i);
    if (!bytes.empty())
      std::memcpy(reinterpret_cast<void *>(address_[i]), bytes.data(), bytes.size());
    out_.sections.emplace_back(std::string(image_.section_name(i)), address_[i]);
  }
  return 0;
}

// simplify_symbols: each symbol's value becomes its address.  An undefined
// one is the kernel's export of its name, or the linker's bound of a run of
// sections; a weak one that is neither is 0.
int Layout::simplify_symbols() {
  int ret = 0;
  const auto base = reinterpret_cast<std::uintptr_t>(base_);
  for (std::size_t i = 1; i < image_.symbols.size(); ++i) {
    const Elf64_Sym &sym = image_.symbols[i];
    Symbol &s = symbols_[i];
    const std::string_view symbol = image_.symbol_name(sym);
    switch (sym.st_shndx) {
      case SHN_COMMON:
        printk("%s: please compile with -fno-common\n", name());
        ret = -ENOEXEC;
        break;
      case SHN_ABS:
        s.value = sym.st_value;
        break;
      case SHN_UNDEF: {
        s.external = true;
        if (const auto bound = linker_bound(symbol)) {
          s.value = base + *bound;
          s.external = false;
          break;
        }
        // The assembler names the offset table wherever code uses it; the
        // loader builds the table, as the linker would.
        if (symbol == "_GLOBAL_OFFSET_TABLE_") {
          s.value = base + start_[rodata] + slots_at_;
          s.external = false;
          break;
        }
        if (void *address = exported_address(symbol); address != nullptr) {
          s.tls = ELF64_ST_TYPE(sym.st_info) == STT_TLS;
          s.value = reinterpret_cast<std::uintptr_t>(address) - (s.tls ? thread_pointer() : 0);
          break;
        }
        if (ELF64_ST_BIND(sym.st_info) == STB_WEAK) break;
        printk(KERN_WARNING "%s: Unknown symbol %.*s\n", name(), static_cast<int>(symbol.size()),
               symbol.data());
        ret = -ENOENT;
        break;
      }
      default:
        if (sym.st_shndx >= image_.sections.size()) {
          printk(KERN_ERR "%s: symbol %.*s in section %u, which the module does not have\n", name(),
                 static_cast<int>(symbol.size()), symbol.data(), sym.st_shndx);
          ret = -ENOEXEC;
        } else if (part_of_[sym.st_shndx] == part_count) {
          s.usable = false;  // of a section that is not loaded
        } else if (sym.st_value > image_.sections[sym.st_shndx].sh_size) {
          printk(KERN_ERR "%s: symbol %.*s lies beyond its section\n", name(),
                 static_cast<int>(symbol.size()), symbol.data());
          ret = -ENOEXEC;
        } else {
          s.value = address_[sym.st_shndx] + sym.st_value;
        }
        break;
    }
  }
  if (ret != 0) return ret;
  // The offset table's slots and the stubs that jump through them.
  auto *slots = base_ + start_[rodata] + slots_at_;
  auto *stubs = base_ + start_[text] + stubs_at_;
  for (const Symbol &s : symbols_) {
    if (s.slot >= 0) std::memcpy(slots + s.slot * slot_size, &s.value, slot_size);
    if (s.stub < 0) continue;
    unsigned char *stub = stubs + s.stub * stub_size;
    const auto next = reinterpret_cast<std::intptr_t>(stub + 6);
    const auto displacement = static_cast<std::int32_t>(
        reinterpret_cast<std::intptr_t>(slots + s.slot * slot_size) - next);
    const std::array<unsigned char, 2> jmp_indirect = {0xff, 0x25};
    std::memcpy(stub, jmp_indirect.data(), jmp_indirect.size());
    std::memcpy(stub + 2, &displacement, sizeof displacement);
    std::memset(stub + 6, 0xcc, stub_size - 6);  // int3: a stub ends with its jump
  }
  return 0;
}

// __start_NAME and __stop_NAME of a run of sections, from the mapping's
// start; the first run of the name.
std::optional<std::uint64_t> Layout::linker_bound(std::string_view symbol) const {
  for (const std::string_view prefix : {"__start_", "__stop_"}) {
    if (!symbol.starts_with(prefix)) continue;
    const auto it = run_named_.find(symbol.substr(prefix.size()));
    if (it == run_named_.end()) return std::nullopt;
    const Run &run = runs_[it->second];
    return start_[run.part] + (prefix == "__start_" ? run.start : run.stop);
  }
  return std::nullopt;
}

int Layout::apply_relocations() {
  for (unsigned r = 1; r < image_.sections.size(); ++r) {
    const Elf64_Shdr &rel = image_.sections[r];
    const unsigned info = rel.sh_info;
    if (info >= image_.sections.size() || part_of_[info] == part_count) continue;
    if (rel.sh_type == SHT_REL) {
      printk("non add relocation not supported\n");
      return -ENOSYS;
    }
    if (rel.sh_type != SHT_RELA) continue;
    if (const int err = apply_relocate_add(r); err != 0) return err;
  }
  return 0;
}

// apply_relocate_add for x86-64: each relocation's symbol and place checked,
// each value checked to fit where it goes.
int Layout::apply_relocate_add(unsigned int relsec) {
  const Elf64_Shdr &rel = image_.sections[relsec];
  const Elf64_Shdr &target = image_.sections[rel.sh_info];
  if (rel.sh_entsize != sizeof(Elf64_Rela) || rel.sh_size % sizeof(Elf64_Rela) != 0) {
    printk(KERN_ERR "%s: bad relocation section %u\n", name(), relsec);
    return -ENOEXEC;
  }
  const std::uint64_t target_size = target.sh_type == SHT_NOBITS ? 0 : target.sh_size;
  const auto slots = reinterpret_cast<std::uintptr_t>(base_ + start_[rodata] + slots_at_);
  const auto stubs = reinterpret_cast<std::uintptr_t>(base_ + start_[text] + stubs_at_);
  for (std::uint64_t i = 0; i < rel.sh_size / sizeof(Elf64_Rela); ++i) {
    Elf64_Rela r;
    std::memcpy(&r, image_.file.data() + rel.sh_offset + i * sizeof r, sizeof r);
    const auto index = ELF64_R_SYM(r.r_info);
    const auto type = static_cast<unsigned>(ELF64_R_TYPE(r.r_info));
    if (index >= symbols_.size() || !symbols_[index].usable) {
      printk(KERN_ERR "%s: bad relocation, section %u reloc %lu\n", name(), relsec,
             static_cast<unsigned long>(i));
      return -ENOEXEC;
    }
    const Symbol &sym = symbols_[index];
    const std::size_t width = type == R_X86_64_NONE                          ? 0
                              : type == R_X86_64_64 || type == R_X86_64_PC64 ? 8
                                                                             : 4;
    if (r.r_offset > target_size || width > target_size - r.r_offset) {
      printk(KERN_ERR "%s: out of bounds relocation, section %u reloc %lu offset %lu size %lu\n",
             name(), relsec, static_cast<unsigned long>(i), static_cast<unsigned long>(r.r_offset),
             static_cast<unsigned long>(target_size));
      return -ENOEXEC;
    }
    const std::uintptr_t place = address_[rel.sh_info] + r.r_offset;
    const auto addend = static_cast<std::uint64_t>(r.r_addend);
    const std::uint64_t slot = sym.slot >= 0 ? slots + sym.slot * slot_size : 0;
    std::uint64_t value = 0;
    bool fits = true;
    switch (type) {
      case R_X86_64_NONE:
        break;
      case R_X86_64_64:
        value = sym.value + addend;
        break;
      case R_X86_64_PC64:
        value = sym.value + addend - place;
        break;
      case R_X86_64_32:
        value = sym.value + addend;
        fits = value <= std::numeric_limits<std::uint32_t>::max();
        break;
      case R_X86_64_32S:
        value = sym.value + addend;
        fits = fits_signed32(static_cast<std::int64_t>(value));
        break;
      case R_X86_64_PC32:
      case R_X86_64_PLT32:
        value = sym.value + addend - place;
        // A call that cannot reach an export goes through its stub.
        if (type == R_X86_64_PLT32 && sym.stub >= 0 &&
            (!fits_signed32(static_cast<std::int64_t>(value)) || sym.value == 0))
          value = stubs + sym.stub * stub_size + addend - place;
        fits = !sym.tls && fits_signed32(static_cast<std::int64_t>(value));
        break;
      case R_X86_64_GOTPCREL:
      case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX:
      case R_X86_64_GOTTPOFF:
        value = slot + addend - place;
        fits = sym.tls == (type == R_X86_64_GOTTPOFF) &&
               fits_signed32(static_cast<std::int64_t>(value));
        break;
      default:
        printk(KERN_ERR "%s: unknown relocation: %u\n", name(), type);
        return -ENOEXEC;
    }
    if (!fits) {
      const std::string_view symbol = image_.symbol_name(image_.symbols[index]);
      printk(KERN_ERR "%s: relocation out of range, section %u reloc %lu sym '%.*s'\n", name(),
             relsec, static_cast<unsigned long>(i), static_cast<int>(symbol.size()), symbol.data());
      return -ENOEXEC;
    }
    std::memcpy(reinterpret_cast<void *>(place), &value, width);
  }
  return 0;
}

bool Layout::in_part(std::uintptr_t address, std::size_t size, Part part) const {
  const auto start = reinterpret_cast<std::uintptr_t>(base_) + start_[part];
  return address >= start && address - start <= size_[part] &&
         size <= size_[part] - (address - start);
}

bool Layout::in_module(std::uintptr_t address, std::size_t size) const {
  for (unsigned p = 0; p < part_count; ++p)
    if (in_part(address, size, static_cast<Part>(p))) return true;
  return false;
}

// The record, the parameters and the constructors are read by the kernel:
// what they point to must be the module's (or, for a parameter's
// operations, the kernel's).
int Layout::check_module_pointers() {
  out_.record = reinterpret_cast<struct module *>(address_[image_.record]);
  // Relocations may have written into the name that the file had.
  if (std::string_view(out_.record->name, strnlen(out_.record->name, MODULE_NAME_LEN)) !=
      image_.name) {
    printk(KERN_ERR "%s: module record's name relocated\n", name());
    return -ENOEXEC;
  }
  for (const auto routine : {reinterpret_cast<std::uintptr_t>(out_.record->init),
                             reinterpret_cast<std::uintptr_t>(out_.record->exit)}) {
    if (routine != 0 && !in_text(routine)) {
      printk(KERN_ERR "%s: module record points outside the module's code\n", name());
      return -ENOEXEC;
    }
  }
  if (image_.params == 0) return 0;
  out_.params = reinterpret_cast<kernel_param *>(address_[image_.params]);
  out_.param_count = image_.sections[image_.params].sh_size / sizeof(kernel_param);
  for (std::size_t i = 0; i < out_.param_count; ++i) {
    const kernel_param &p = out_.params[i];
    const auto name_at = reinterpret_cast<std::uintptr_t>(p.name);
    bool named = false;
    for (std::size_t n = 0; !named && in_module(name_at + n, 1) && n <= page; ++n)
      named = p.name[n] == '\0';
    const auto operation = [&](auto fn) {
      const auto at = reinterpret_cast<std::uintptr_t>(fn);
      return at != 0 && (in_text(at) || is_exported_address(reinterpret_cast<void *>(at)));
    };
    if (!named || !operation(p.set) || !operation(p.get) ||
        !in_module(reinterpret_cast<std::uintptr_t>(p.arg), 1)) {
      printk(KERN_ERR "%s: parameter %zu points outside the module\n", name(), i);
      return -ENOEXEC;
    }
  }
  return 0;
}

void Layout::collect_constructors() {
  if (!instrumented) return;
  struct Array {
    unsigned long priority;
    unsigned section;
  };
  for (const std::string_view kind : {".init_array", ".fini_array"}) {
    std::vector<Array> arrays;
    for (unsigned i = 1; i < image_.sections.size(); ++i) {
      const std::string_view section = image_.section_name(i);
      if (part_of_[i] == part_count || !section.starts_with(kind) ||
          (section.size() != kind.size() && section[kind.size()] != '.'))
        continue;
      arrays.push_back({priority(section, kind), i});
    }
    std::ranges::stable_sort(arrays, {}, &Array::priority);
    auto &calls = kind == ".init_array" ? out_.constructors : out_.destructors;
    for (const Array &a : arrays) {
      const auto count = image_.sections[a.section].sh_size / sizeof(void (*)());
      for (std::uint64_t k = 0; k < count; ++k) {
        void (*call)();
        std::memcpy(&call, reinterpret_cast<void *>(address_[a.section] + k * sizeof call),
                    sizeof call);
        if (in_text(reinterpret_cast<std::uintptr_t>(call))) calls.push_back(call);
      }
    }
    if (kind == ".fini_array") std::ranges::reverse(calls);
  }
}

// Kept in pages of its own, off the heap: a module's load leaves the
// kernel's heap as it found it.
int Layout::make_debug_image() {
  const std::size_t size = image_.file.size();
  void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    printk(KERN_ERR "%s: out of memory loading\n", name());
    return -ENOMEM;
  }
  auto *copy = static_cast<unsigned char *>(memory);
  std::memcpy(copy, image_.file.data(), size);
  // Each loaded section at its address; one that was not loaded (.modinfo)
  // is not loaded to the debugger either, which would put it at 0.
  for (unsigned i = 1; i < image_.sections.size(); ++i) {
    Elf64_Shdr s = image_.sections[i];
    if (part_of_[i] == part_count)
      s.sh_flags &= ~static_cast<Elf64_Xword>(SHF_ALLOC);
    else
      s.sh_addr = address_[i];
    std::memcpy(copy + image_.header.e_shoff + i * sizeof(Elf64_Shdr), &s, sizeof s);
  }
  mprotect(memory, size, PROT_READ);
  debug_image_ = {copy, size};
  return 0;
}

int Layout::protect() {
  for (unsigned p = 0; p < part_count; ++p) {
    const std::uint64_t length = (size_[p] + page - 1) & ~(page - 1);
    if (length == 0) continue;
    const int protection = p % parts_per_area == text     ? PROT_READ | PROT_EXEC
                           : p % parts_per_area == rodata ? PROT_READ
                                                          : PROT_READ | PROT_WRITE;
    if (mprotect(base_ + start_[p], length, protection) != 0) {
      printk(KERN_ERR "%s: out of memory loading\n", name());
      return -ENOMEM;
    }
  }
  return 0;
}

}  // namespace

int ModuleLayout::lay_out(const ModuleImage &image) {
  Layout layout(image, *this);
  const int err = layout.run();
  if (err == 0) {
    base_ = layout.base_;
    core_size_ = layout.core_size_;
    init_size_ = layout.mapped_ - layout.core_size_;
    debug_image = layout.debug_image_;
  } else {
    record = nullptr;
    params = nullptr;
    param_count = 0;
    sections.clear();
    constructors.clear();
    destructors.clear();
    debug_image = {};
  }
  return err;
}

void ModuleLayout::free_init() {
  if (init_freed_ || init_size_ == 0) return;
  // Kept mapped, and inaccessible, until the module goes: the address range
  // is not handed out again while the sanitizers may still track it.
  mprotect(base_ + core_size_, init_size_, PROT_NONE);
  madvise(base_ + core_size_, init_size_, MADV_DONTNEED);
  init_freed_ = true;
}

ModuleLayout::~ModuleLayout() {
  if (base_ != nullptr) munmap(base_, core_size_ + init_size_);
  if (!debug_image.empty())
    munmap(const_cast<unsigned char *>(debug_image.data()), debug_image.size());
}

}  // namespace hostkernel
