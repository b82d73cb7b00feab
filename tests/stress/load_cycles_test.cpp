// Many loads and unloads with the module's files in use between them and
// faults injected along the way: each cycle leaves the kernel as it found it,
// and (under LeakSanitizer, in the asan preset) nothing leaks.
#include <string>
#include <vector>

#include "booted_kernel.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define BREZLO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREZLO_LEAK_CHECK 1
#endif
#endif
#ifdef BREZLO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace brezlo_test {
namespace {

constexpr std::string_view refcount_file = "/sys/module/brezlo/refcnt";
constexpr int cycles = 200;  // half of them load and use the module

class LoadCycles : public BootedKernel {
 protected:
  // Nothing of the module is left: no file, no parameter, no reference.
  void expect_gone() {
    EXPECT_TRUE(kernel.modules().list().empty());
    EXPECT_EQ(kernel.stat_mode(control_file), -ENOENT);
    EXPECT_EQ(kernel.stat_mode(mask_file), -ENOENT);
    EXPECT_TRUE(kernel.list_directory("/sys/module").empty());
    EXPECT_EQ(proc_names(), kernels_own) << "the kernel's own proc files, and no other";
  }

  std::vector<std::string> proc_names() {
    std::vector<std::string> names;
    for (const auto &entry : kernel.list_directory("/proc")) names.push_back(entry.name);
    return names;
  }
  // Before any load.
  const std::vector<std::string> kernels_own = proc_names();

  std::string refcount() { return root.read_file(refcount_file).data; }

  // A load that works, the files used from several opens with allocation
  // and copy faults among the calls, and an unload that must wait for the
  // last close.
  void used_cycle(int cycle) {
    const int mask = cycle % 2;
    ASSERT_EQ(load("mask=" + std::to_string(mask)), 0);
    const int control = open_control(O_RDWR);
    const int watcher = nobody.open(control_file, O_RDONLY);
    const int parameter = root.open(mask_file, O_RDWR);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(parameter, 0);
    EXPECT_EQ(refcount(), "3\n");

    EXPECT_EQ(root.write(control, "0x3c\n"), 5);
    const unsigned int stored = mask != 0 ? 0x01 : 0x3c;
    EXPECT_EQ(fan.peek(), stored);
    const char *torn = root.memory().place_before_guard("0x");
    EXPECT_EQ(root.write(control, torn, 4), -EFAULT);
    EXPECT_EQ(fan.peek(), stored) << "a faulting write stored";
    char line[] = "status: 00\n";
    std::snprintf(line, sizeof(line), "status: %02x\n", stored);
    EXPECT_EQ(nobody.read_to_end(watcher, 4).data, line);

    // An open whose allocation fails takes no reference; a read whose
    // buffer cannot be allocated fails and the next one works.
    kernel.faults().fail_next_allocations(1);
    EXPECT_EQ(root.open(control_file, O_RDONLY), -ENOMEM);
    EXPECT_EQ(refcount(), "3\n");
    kernel.faults().fail_next_allocations(1);
    EXPECT_EQ(root.read(control, root.memory().scratch(1), 1), -ENOMEM);
    EXPECT_EQ(root.read_to_end(control).data, line);

    // A bad value for mask is refused and changes nothing.
    EXPECT_EQ(root.write(parameter, "abc\n"), -EINVAL);
    EXPECT_EQ(root.read_file(mask_file).data, std::to_string(mask) + "\n");

    // Unloading waits for every open, whichever closes last.
    for (auto [process, fd] :
         {std::pair{&root, control}, std::pair{&nobody, watcher}, std::pair{&root, parameter}}) {
      EXPECT_EQ(unload(), -EAGAIN);
      EXPECT_EQ(process->close(fd), 0);
    }
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(root.close(control), -EBADF);
    EXPECT_EQ(root.open(control_file, O_RDONLY), -ENOENT);
  }
};

TEST_F(LoadCycles, EveryCycleLeavesNothingBehind) {
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    switch (cycle % 4) {
      case 0:
      case 2:
        used_cycle(cycle);
        break;
      case 1:
        kernel.faults().fail_proc_entries(true);
        EXPECT_EQ(load(), -EBUSY);
        kernel.faults().fail_proc_entries(false);
        break;
      case 3:
        EXPECT_EQ(load("mask=abc"), -EINVAL);
        break;
    }
    expect_gone();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(fan.loads(), static_cast<std::uint64_t>(cycles / 2 * 2))
      << "each used cycle reads two status lines, each from one sample";
#ifdef BREZLO_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked, see the report above";
#endif
}

}  // namespace
}  // namespace brezlo_test
