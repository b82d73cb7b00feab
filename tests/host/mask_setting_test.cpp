// Values of the mask parameter, at load time and through its file, case by
// case from the shared table: its 2.6.18 column, the kernel that the host
// kernel is; and a control write's reads of it.
#include <elf.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "booted_kernel.hpp"
#include "case_table.hpp"
#include "hostkernel/gdb_jit.hpp"

namespace brezlo_test {
namespace {

struct SettingCase {
  std::string value;
  std::string result;  // on 2.6.18: the value mask holds, or EINVAL / ERANGE
  int line;

  [[nodiscard]] int error() const {
    return result == "EINVAL" ? -EINVAL : result == "ERANGE" ? -ERANGE : 0;
  }
};

void PrintTo(const SettingCase &c, std::ostream *out) {
  *out << "line " << c.line << ": [" << c.value << "]";
}

std::vector<SettingCase> read_cases() {
  std::vector<SettingCase> cases;
  for (const auto &[number, fields] : read_case_table(CASES_DIR "/mask-settings.txt", 3))
    cases.push_back({fields[0], fields[1], number});
  return cases;
}

class MaskSetting : public BootedKernel, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(MaskSetting, AtLoadTime) {
  const SettingCase &c = GetParam();
  const int result = load("mask=" + c.value);
  if (c.error() != 0) {
    EXPECT_EQ(result, c.error());
    EXPECT_EQ(kernel.log().dmesg(), "brezlo: `" + c.value + "' invalid for parameter `mask'\n");
    EXPECT_FALSE(kernel.modules().loaded("brezlo"));
    EXPECT_EQ(kernel.stat_mode(control_file), -ENOENT);
  } else {
    ASSERT_EQ(result, 0);
    EXPECT_EQ(root.read_file(mask_file).data, c.result + "\n");
  }
}

TEST_P(MaskSetting, ThroughTheParameterFile) {
  const SettingCase &c = GetParam();
  ASSERT_EQ(load("mask=3"), 0);
  const std::string line = c.value + "\n";
  EXPECT_EQ(root.write_file(mask_file, line),
            c.error() != 0 ? c.error() : static_cast<long>(line.size()));
  EXPECT_EQ(root.read_file(mask_file).data, (c.error() != 0 ? "3" : c.result) + "\n");
}

// Where a loaded module's symbol is, from its image in gdb's list; null
// where no image has it.
void *module_symbol(std::string_view name) {
  for (const jit_code_entry *e = __jit_debug_descriptor.first_entry; e; e = e->next_entry) {
    const auto *image = reinterpret_cast<const unsigned char *>(e->symfile_addr);
    Elf64_Ehdr header;
    std::memcpy(&header, image, sizeof(header));
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &table : sections) {
      if (table.sh_type != SHT_SYMTAB) continue;
      const char *names = reinterpret_cast<const char *>(image + sections[table.sh_link].sh_offset);
      for (std::size_t i = 0; i < table.sh_size / sizeof(Elf64_Sym); ++i) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, image + table.sh_offset + i * sizeof(Elf64_Sym), sizeof(symbol));
        if (names + symbol.st_name == name && symbol.st_shndx < sections.size())
          return reinterpret_cast<void *>(sections[symbol.st_shndx].sh_addr + symbol.st_value);
      }
    }
  }
  return nullptr;
}

// A hardware watchpoint on an int of this thread's, counting its loads and
// stores (x86 watches no loads alone).
class Watchpoint {
 public:
  explicit Watchpoint(void *address) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof(attr);
    attr.bp_type = HW_BREAKPOINT_RW;
    attr.bp_addr = reinterpret_cast<std::uintptr_t>(address);
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    error_ = fd_ < 0 ? errno : 0;
  }
  ~Watchpoint() {
    if (fd_ >= 0) close(fd_);
  }
  Watchpoint(const Watchpoint &) = delete;
  Watchpoint &operator=(const Watchpoint &) = delete;

  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] std::uint64_t hits() const {
    std::uint64_t n = 0;
    return read(fd_, &n, sizeof(n)) == sizeof(n) ? n : ~std::uint64_t{0};
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A control write reads mask once: read twice, a change of mask between the
// reads could make it store what neither value would (the concurrency test
// changes it meanwhile, but the reads are too close for that to show).
TEST_F(BootedKernel, ControlWriteReadsMaskOnce) {
  ASSERT_EQ(load(), 0);
  void *mask = module_symbol("_ZL4mask");
  ASSERT_NE(mask, nullptr) << "no symbol of mask in the module's image";
  const Watchpoint watch(mask);
  if (watch.error() != 0)
    GTEST_SKIP() << "no hardware watchpoint here (perf_event_open: " << std::strerror(watch.error())
                 << ")";
  for (const char *setting : {"0\n", "1\n", "7\n"}) {
    ASSERT_GT(root.write_file(mask_file, setting), 0);
    for (const char *text : {"0", "1", "0x5a\n"}) {
      const int fd = open_control(O_WRONLY);
      const std::uint64_t before = watch.hits();
      EXPECT_EQ(root.write(fd, text), static_cast<long>(std::strlen(text)));
      EXPECT_EQ(watch.hits() - before, 1U) << "mask " << setting << "write of " << text;
      EXPECT_EQ(root.close(fd), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MaskSetting, ::testing::ValuesIn(read_cases()),
                         [](const auto &info) { return "line" + std::to_string(info.param.line); });

}  // namespace
}  // namespace brezlo_test
