// The module loader against malformed module files: each is brezlo.ko with
// one thing broken, and each is refused with 2.6.18's error number and a
// line that says why, leaving nothing behind; the kernel then loads the
// module as it is.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "booted_kernel.hpp"

namespace brezlo_test {
namespace {

// A module file's bytes, edited in place through its ELF headers.
class ElfFile {
 public:
  explicit ElfFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }

  Elf64_Ehdr *header() { return reinterpret_cast<Elf64_Ehdr *>(bytes.data()); }
  Elf64_Shdr *section(unsigned i) {
    return reinterpret_cast<Elf64_Shdr *>(bytes.data() + header()->e_shoff) + i;
  }
  std::string name_of(unsigned i) {
    return reinterpret_cast<const char *>(bytes.data() + section(header()->e_shstrndx)->sh_offset +
                                          section(i)->sh_name);
  }
  Elf64_Shdr *section(const std::string &name) {
    for (unsigned i = 1; i < header()->e_shnum; ++i)
      if (name_of(i) == name) return section(i);
    ADD_FAILURE() << "no section " << name;
    return section(0U);
  }
  unsigned index_of(const std::string &name) {
    return static_cast<unsigned>(section(name) - section(0U));
  }
  template <typename T>
  T *entry(const std::string &name, std::size_t i) {
    return reinterpret_cast<T *>(bytes.data() + section(name)->sh_offset) + i;
  }
  // The first symbol the table has of a name.
  Elf64_Sym *symbol(const std::string &name) {
    const Elf64_Shdr *symtab = section(".symtab");
    const char *strings =
        reinterpret_cast<const char *>(bytes.data() + section(symtab->sh_link)->sh_offset);
    for (std::size_t i = 1; i < symtab->sh_size / sizeof(Elf64_Sym); ++i) {
      Elf64_Sym *sym = entry<Elf64_Sym>(".symtab", i);
      if (name == strings + sym->st_name) return sym;
    }
    ADD_FAILURE() << "no symbol " << name;
    return entry<Elf64_Sym>(".symtab", 0);
  }

  std::vector<unsigned char> bytes;
};

struct Malformed {
  const char *what;
  std::function<void(ElfFile &)> edit;
  int error;
  // The log's line; "%size" stands for the file's length.
  const char *logged;
};

const Malformed malformed[] = {
    {"truncated in its sections", [](ElfFile &f) { f.bytes.resize(f.header()->e_shoff - 64); },
     -ENOEXEC, "Module len %size truncated\n"},
    {"a section past the end", [](ElfFile &f) { f.section(".text")->sh_offset = f.bytes.size(); },
     -ENOEXEC, "Module len %size truncated\n"},
    {"section headers past the end", [](ElfFile &f) { f.header()->e_shoff = 1ULL << 40; }, -ENOEXEC,
     "Module len %size truncated\n"},
    {"a shared object", [](ElfFile &f) { f.header()->e_type = ET_DYN; }, -ENOEXEC,
     "Invalid ELF header type: 3 != 1\n"},
    {"another machine's", [](ElfFile &f) { f.header()->e_machine = EM_ARM; }, -ENOEXEC,
     "Invalid architecture in ELF header: 40\n"},
    {"32-bit", [](ElfFile &f) { f.header()->e_ident[EI_CLASS] = ELFCLASS32; }, -ENOEXEC,
     "Invalid architecture in ELF header: 62\n"},
    {"a bad section header size", [](ElfFile &f) { f.header()->e_shentsize = 40; }, -ENOEXEC,
     "Invalid ELF section header size\n"},
    {"a bad section name table index",
     [](ElfFile &f) { f.header()->e_shstrndx = f.header()->e_shnum; }, -ENOEXEC,
     "Invalid ELF section name index: %shnum\n"},
    {"a section name out of the table", [](ElfFile &f) { f.section(".text")->sh_name = 1U << 30; },
     -ENOEXEC, "Invalid ELF section name in module (section %text type 1)\n"},
    {"no module record",
     [](ElfFile &f) { f.section(".gnu.linkonce.this_module")->sh_flags &= ~SHF_ALLOC; }, -ENOEXEC,
     "No module found in object\n"},
    {"an empty module record",
     [](ElfFile &f) { f.section(".gnu.linkonce.this_module")->sh_size = 0; }, -ENOEXEC,
     "Module record of 0 bytes, not 72: not built for this kernel\n"},
    {"a record without contents",
     [](ElfFile &f) { f.section(".gnu.linkonce.this_module")->sh_type = SHT_NOBITS; }, -ENOEXEC,
     "Module record of 0 bytes, not 72: not built for this kernel\n"},
    {"an empty name",
     [](ElfFile &f) { f.bytes[f.section(".gnu.linkonce.this_module")->sh_offset] = 0; }, -ENOEXEC,
     "Module name in object is not a name\n"},
    {"a name with a slash",
     [](ElfFile &f) { f.bytes[f.section(".gnu.linkonce.this_module")->sh_offset + 1] = '/'; },
     -ENOEXEC, "Module name in object is not a name\n"},
    {"no symbol table", [](ElfFile &f) { f.section(".symtab")->sh_type = SHT_PROGBITS; }, -ENOEXEC,
     "brezlo: module has no symbols (stripped?)\n"},
    {"its symbol table as the dynamic one",
     [](ElfFile &f) { f.section(".symtab")->sh_type = SHT_DYNSYM; }, -ENOEXEC,
     "brezlo: module has no symbols (stripped?)\n"},
    {"a symbol name out of the table", [](ElfFile &f) { f.symbol("printk")->st_name = 1U << 30; },
     -ENOEXEC, "brezlo: symbol %printk has its name outside the string table\n"},
    {"a common symbol", [](ElfFile &f) { f.symbol("printk")->st_shndx = SHN_COMMON; }, -ENOEXEC,
     "brezlo: please compile with -fno-common\n"},
    {"a symbol in a reserved section",
     [](ElfFile &f) { f.symbol("init_module")->st_shndx = SHN_LORESERVE; }, -ENOEXEC,
     "brezlo: symbol init_module in section 65280, which the module does not have\n"},
    {"a symbol beyond its section",
     [](ElfFile &f) { f.symbol("init_module")->st_value = 1U << 30; }, -ENOEXEC,
     "brezlo: symbol init_module lies beyond its section\n"},
    {"an undefined symbol made local, to hide it",
     [](ElfFile &f) { f.symbol("printk")->st_info = ELF64_ST_INFO(STB_LOCAL, STT_NOTYPE); }, 0,
     "FAN control driver initialized.\n"},
    {"a __param section of part of a record",
     [](ElfFile &f) { f.section("__param")->sh_size -= 1; }, -ENOEXEC,
     "brezlo: __param section of 39 bytes, not records of 40\n"},
    {"a writable text", [](ElfFile &f) { f.section(".text")->sh_flags |= SHF_WRITE; }, -ENOEXEC,
     "brezlo: section .text is writable and executable\n"},
    {"a text aligned beyond a page", [](ElfFile &f) { f.section(".text")->sh_addralign = 1 << 20; },
     -ENOEXEC, "brezlo: section %text of %textsize bytes aligned to 1048576 cannot be loaded\n"},
    {"a relocation of an unknown type",
     [](ElfFile &f) {
       auto *r = f.entry<Elf64_Rela>(".rela.text", 0);
       r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), 200);
     },
     -ENOEXEC, "brezlo: unknown relocation: 200\n"},
    {"a relocation far away",
     [](ElfFile &f) { f.entry<Elf64_Rela>(".rela.text", 0)->r_offset = 1ULL << 40; }, -ENOEXEC,
     "brezlo: out of bounds relocation, section %.rela.text reloc 0 offset 1099511627776 size "
     "%textsize\n"},
    {"a relocation of no symbol",
     [](ElfFile &f) {
       auto *r = f.entry<Elf64_Rela>(".rela.text", 0);
       r->r_info = ELF64_R_INFO(1U << 20, ELF64_R_TYPE(r->r_info));
     },
     -ENOEXEC, "brezlo: bad relocation, section %.rela.text reloc 0\n"},
    {"a relocation out of range",
     [](ElfFile &f) { f.entry<Elf64_Rela>(".rela.text", 0)->r_addend = 1LL << 40; }, -ENOEXEC,
     "brezlo: relocation out of range, section %.rela.text reloc 0 sym '%reloc0'\n"},
    {"relocations without addends", [](ElfFile &f) { f.section(".rela.text")->sh_type = SHT_REL; },
     -ENOSYS, "non add relocation not supported\n"},
    {"a record whose init routine is elsewhere",
     [](ElfFile &f) {
       const auto count = f.section(".rela.gnu.linkonce.this_module")->sh_size / sizeof(Elf64_Rela);
       for (std::size_t i = 0; i < count; ++i)
         f.entry<Elf64_Rela>(".rela.gnu.linkonce.this_module", i)->r_addend += 1LL << 30;
     },
     -ENOEXEC, "brezlo: module record points outside the module's code\n"},
    {"a relocation into the record's name",
     [](ElfFile &f) { f.entry<Elf64_Rela>(".rela.gnu.linkonce.this_module", 0)->r_offset = 0; },
     -ENOEXEC, "brezlo: module record's name relocated\n"},
    {"a parameter whose name is elsewhere",
     [](ElfFile &f) { f.entry<Elf64_Rela>(".rela__param", 0)->r_addend += 1LL << 30; }, -ENOEXEC,
     "brezlo: parameter 0 points outside the module\n"},
};

// The line expected of a case, its placeholders filled in from the file.
std::string expected_line(const char *pattern, ElfFile &edited, ElfFile &original) {
  std::string line = pattern;
  const auto fill = [&](const std::string &key, const std::string &value) {
    if (const auto at = line.find(key); at != std::string::npos)
      line.replace(at, key.size(), value);
  };
  const auto *r = original.entry<Elf64_Rela>(".rela.text", 0);
  const Elf64_Sym *first_target = original.entry<Elf64_Sym>(".symtab", ELF64_R_SYM(r->r_info));
  const char *strings = reinterpret_cast<const char *>(
      original.bytes.data() + original.section(original.section(".symtab")->sh_link)->sh_offset);
  fill("%size", std::to_string(edited.bytes.size()));
  fill("%shnum", std::to_string(original.header()->e_shnum));
  fill("%textsize", std::to_string(original.section(".text")->sh_size));
  fill("%text", std::to_string(original.index_of(".text")));
  fill("%.rela.text", std::to_string(original.index_of(".rela.text")));
  fill("%reloc0", strings + first_target->st_name);
  fill("%printk",
       std::to_string(original.symbol("printk") - original.entry<Elf64_Sym>(".symtab", 0)));
  return line;
}

class Loader : public BootedKernel {
 protected:
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("loader-test-" + std::to_string(::getpid()) + ".ko");
  void TearDown() override { std::filesystem::remove(file); }
};

TEST_F(Loader, RefusesEachMalformedModuleSayingWhy) {
  for (const Malformed &c : malformed) {
    ElfFile original(BREZLO_MODULE);
    ElfFile edited(BREZLO_MODULE);
    c.edit(edited);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(edited.bytes.data()),
               static_cast<std::streamsize>(edited.bytes.size()));
    kernel.log().clear();
    EXPECT_EQ(root.init_module(file, ""), c.error) << c.what;
    EXPECT_EQ(kernel.log().dmesg(), expected_line(c.logged, edited, original)) << c.what;
    if (c.error == 0) {
      EXPECT_EQ(unload(), 0) << c.what;
      continue;
    }
    EXPECT_TRUE(kernel.modules().list().empty()) << c.what;
    EXPECT_LT(root.open("/sys/module/brezlo", O_RDONLY), 0) << c.what;
  }
  kernel.log().clear();
  ASSERT_EQ(load(), 0) << "the kernel goes on";
  EXPECT_EQ(kernel.log().dmesg(), "FAN control driver initialized.\n");
}

// A module that calls the C library is refused, as the board refuses it:
// the C library is not the kernel's.
TEST_F(Loader, RefusesAModuleThatCallsTheCLibrary) {
  EXPECT_EQ(root.init_module(CALLS_LIBC_MODULE, ""), -ENOENT);
  EXPECT_EQ(kernel.log().dmesg(), "calls_libc: Unknown symbol printf\n");
  EXPECT_TRUE(kernel.modules().list().empty());
}

// The text is executable and not writable once relocated, the read-only
// data is read-only, and the init sections are gone after the init routine.
TEST_F(Loader, ProtectsTheModulesMemory) {
  ASSERT_EQ(load(), 0);
  const auto section = [&](const char *name) {
    return std::stoul(root.read_file(std::string("/sys/module/brezlo/sections/") + name).data,
                      nullptr, 16);
  };
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::map<std::string, std::string> protection;
  const std::pair<const char *, const char *> expected[] = {
      {".text", "r-xp"}, {".eh_frame", "r--p"}, {"__param", "rw-p"}, {".init.text", "---p"}};
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    for (const auto &[name, want] : expected)
      if (const auto at = section(name); at >= start && at < end) protection[name] = perms;
  }
  for (const auto &[name, want] : expected) EXPECT_EQ(protection[name], want) << name;
}

// Where the kernel's exports are out of a call's reach (beyond 2 GiB, as
// under ThreadSanitizer's layout), the module calls them through the stubs
// that the loader builds: every free range within 4 GiB of the kernel is
// taken while the module loads, so that it lies beyond.
TEST_F(Loader, ReachesTheKernelFromBeyondACallsReach) {
  const auto kernel_text = reinterpret_cast<std::uintptr_t>(&hostkernel::Kernel::running);
  const std::uintptr_t reach = 4ULL << 30;
  const std::uintptr_t page = 4096;
  const std::uintptr_t low = (kernel_text > reach ? kernel_text - reach : 0x10000) & ~(page - 1);
  const std::uintptr_t high = (kernel_text + reach) & ~(page - 1);
  std::vector<std::pair<void *, std::size_t>> taken;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::uintptr_t previous_end = low;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> gaps;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    if (start > previous_end && start > low && previous_end < high)
      gaps.emplace_back(std::max(previous_end, low), std::min<std::uintptr_t>(start, high));
    previous_end = std::max<std::uintptr_t>(previous_end, end);
  }
  if (previous_end < high) gaps.emplace_back(previous_end, high);
  for (const auto &[start, end] : gaps) {
    void *at = mmap(reinterpret_cast<void *>(start), end - start, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != MAP_FAILED) taken.emplace_back(at, end - start);
  }
  const int loaded = load();
  for (const auto &[at, size] : taken) munmap(at, size);
  ASSERT_EQ(loaded, 0);
  const auto modules = kernel.modules().list();
  ASSERT_EQ(modules.size(), 1U);
  const auto distance = static_cast<std::intptr_t>(modules[0].address - kernel_text);
  EXPECT_TRUE(distance > std::numeric_limits<std::int32_t>::max() ||
              distance < std::numeric_limits<std::int32_t>::min())
      << "the module lies " << distance << " bytes from the kernel";
  const int fd = open_control(O_WRONLY);
  EXPECT_EQ(root.write(fd, "1\n"), 2);
  root.close(fd);
  EXPECT_EQ(status(), "status: 01\n");
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(kernel.log().dmesg(), "FAN control driver initialized.\nFAN control driver cleanup.\n");
}

}  // namespace
}  // namespace brezlo_test
