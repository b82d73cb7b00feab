// The module's files under /sys/module/brezlo, and what their opens and the
// opens of /proc/brezlo do to unloading.
#include <algorithm>
#include <atomic>
#include <thread>

#include "booted_kernel.hpp"

// Kernel services, called here as the code of another module would.
extern "C" {
struct proc_dir_entry *create_proc_entry(const char *name, unsigned int mode,
                                         struct proc_dir_entry *parent);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
}

namespace brezlo_test {
namespace {

constexpr std::string_view refcount_file = "/sys/module/brezlo/refcnt";
constexpr std::string_view version_file = "/sys/module/brezlo/version";

class ModuleFiles : public BootedKernel {
 protected:
  void SetUp() override { ASSERT_EQ(load(), 0); }

  std::string read_some(int fd) {
    auto *buf = reinterpret_cast<char *>(root.memory().scratch(64));
    const ssize_t n = root.read(fd, buf, 64);
    return n >= 0 ? std::string(buf, static_cast<std::size_t>(n)) : "error " + std::to_string(n);
  }
};

TEST_F(ModuleFiles, ModesSizesAndWhoMayOpenThem) {
  const struct {
    std::string_view path;
    long mode;
    const char *text;
  } files[] = {{mask_file, 0100644, "1\n"},
               {refcount_file, 0100444, "0\n"},
               {version_file, 0100444, "1.99\n"}};
  for (const auto &f : files) {
    EXPECT_EQ(kernel.stat_mode(f.path), f.mode) << f.path;
    EXPECT_EQ(kernel.stat_size(f.path), 4096) << f.path << ": a page, the most show may fill";
    EXPECT_EQ(root.read_file(f.path).data, f.text) << f.path;
    const int fd = root.open(f.path, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(root.lseek(fd, 0, SEEK_END), 4096) << f.path;
    EXPECT_EQ(root.close(fd), 0);
  }
  for (auto path : {refcount_file, version_file}) {
    EXPECT_EQ(root.open(path, O_WRONLY), -EACCES) << path << ": the mode decides, for root too";
    EXPECT_EQ(root.open(path, O_RDWR), -EACCES) << path;
  }
}

TEST_F(ModuleFiles, AWriteMovesThePosition) {
  const int fd = root.open(mask_file, O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(root.write(fd, "0\n"), 2);
  EXPECT_EQ(root.lseek(fd, 0, SEEK_CUR), 2);
  EXPECT_EQ(read_some(fd), "") << "the value read anew, from where the write ended";
  EXPECT_EQ(root.lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_some(fd), "0\n");
  EXPECT_EQ(root.close(fd), 0);
}

// pread and pwrite hand the file's operation a position of their own: the
// file's stays where it was.  sysfs reads at the offset; proc's sequential
// file takes no offset (seq_open clears FMODE_PREAD): ESPIPE, and neither
// its register nor its position moves.
TEST_F(ModuleFiles, AtAnOffsetThePositionStays) {
  auto *buf = reinterpret_cast<char *>(root.memory().scratch(64));
  const int mask = root.open(mask_file, O_RDWR);
  ASSERT_GE(mask, 0);
  EXPECT_EQ(root.pread(mask, buf, 64, 1), 1);
  EXPECT_EQ(buf[0], '\n');
  const std::string_view zero = "0\n";
  std::copy(zero.begin(), zero.end(), buf);
  EXPECT_EQ(root.pwrite(mask, buf, zero.size(), 0), 2);
  EXPECT_EQ(root.lseek(mask, 0, SEEK_CUR), 0);
  EXPECT_EQ(root.pread(mask, buf, 64, -1), -EINVAL);
  EXPECT_EQ(root.close(mask), 0);
  EXPECT_EQ(root.read_file(mask_file).data, "0\n");

  const int control = root.open(control_file, O_RDWR);
  ASSERT_GE(control, 0);
  EXPECT_EQ(root.pread(control, buf, 4, 7), -ESPIPE);
  EXPECT_EQ(root.pread(control, buf, 4, -1), -EINVAL);
  buf[0] = '7';
  EXPECT_EQ(root.pwrite(control, buf, 1, 0), -ESPIPE);
  EXPECT_EQ(root.lseek(control, 0, SEEK_CUR), 0);
  EXPECT_EQ(read_some(control), "status: 00\n");
  EXPECT_EQ(root.close(control), 0);
}

// A write fills the open's page from its start and leaves the rest as it
// was; the value is read up to the first zero byte.
TEST_F(ModuleFiles, AShorterWriteOnTheSameOpenReadsOnIntoTheLonger) {
  const int fd = root.open(mask_file, O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(root.write(fd, "12\n"), 3);
  EXPECT_EQ(root.read_file(mask_file).data, "12\n");
  EXPECT_EQ(root.write(fd, "5"), 1);
  EXPECT_EQ(root.read_file(mask_file).data, "52\n");
  EXPECT_EQ(root.close(fd), 0);
}

TEST_F(ModuleFiles, AnOpenFileHoldsTheModule) {
  for (auto path : {control_file, mask_file, refcount_file, version_file}) {
    const int fd = root.open(path, O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(unload(), -EAGAIN) << path;
    EXPECT_EQ(root.read_file(refcount_file).data, "1\n") << path;
    EXPECT_EQ(status(), "status: 00\n") << path << ": the refused unload changed nothing";
    EXPECT_EQ(root.close(fd), 0);
  }
  EXPECT_EQ(root.read_file(refcount_file).data, "0\n");
  // modprobe brezlo; exec 4< /sys/module/brezlo/refcnt; rmmod brezlo; cat <&4
  const int fd = root.open(refcount_file, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(unload(), -EAGAIN);
  EXPECT_EQ(read_some(fd), "0\n") << "the open that reads does not count itself";
  EXPECT_EQ(root.close(fd), 0);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(kernel.stat_mode(refcount_file), -ENOENT);
  EXPECT_EQ(kernel.stat_mode(control_file), -ENOENT);
}

// An unload that may wait (modprobe -r) makes the module go at once and
// waits until the last of its files is closed.
TEST_F(ModuleFiles, AnUnloadThatMayWaitWaitsForTheLastClose) {
  fan.preset(0x01);
  const int fd = open_control(O_RDONLY);
  hostkernel::Process unloader{kernel};
  std::atomic<int> unloaded{1};
  std::thread modprobe_r([&] { unloaded = unloader.delete_module("brezlo", 0); });
  while (root.read_file("/proc/modules").data.find(" Unloading ") == std::string::npos &&
         unloaded == 1)
    std::this_thread::yield();
  if (unloaded != 1) {
    modprobe_r.join();
    FAIL() << "the unload returned " << unloaded << " while the file was open";
  }

  const int late = root.open(control_file, O_RDONLY);
  ASSERT_GE(late, 0) << "an open of a going module's proc file succeeds,";
  EXPECT_EQ(read_some(late), "error " + std::to_string(-EINVAL)) << "with no operations";
  EXPECT_EQ(root.open(mask_file, O_RDONLY), -ENODEV) << "a sysfs file refuses the open";
  EXPECT_EQ(read_some(fd), "status: 01\n") << "the open file still works";
  EXPECT_TRUE(kernel.modules().loaded("brezlo"));

  EXPECT_EQ(root.close(fd), 0);
  modprobe_r.join();
  EXPECT_EQ(unloaded, 0);
  EXPECT_FALSE(kernel.modules().loaded("brezlo"));
  EXPECT_EQ(kernel.stat_mode(control_file), -ENOENT);
  EXPECT_EQ(kernel.log().dmesg(),
            "FAN control driver initialized.\n"
            "remove_proc_entry: /proc/brezlo busy, count=1\n"
            "FAN control driver cleanup.\n")
      << "the file opened late holds the entry, not the module";
  EXPECT_EQ(root.close(late), 0);
  EXPECT_EQ(kernel.log().records().back().text, "de_put: deferred delete of brezlo");
}

// Whatever an open of /proc/brezlo takes, its close gives back: the host
// kernel counts what each module's files allocate and logs what is left at
// the unload.
TEST_F(ModuleFiles, EveryOpenGivesBackWhatItTook) {
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
    fan.preset(0x00);
    const int fd = open_control(flags);
    if (flags != O_WRONLY) {
      EXPECT_EQ(read_some(fd), "status: 00\n");
    }
    if (flags != O_RDONLY) {
      EXPECT_EQ(root.write(fd, "1"), 1);
    }
    EXPECT_EQ(root.lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(root.close(fd), 0);
  }
  kernel.faults().fail_next_allocations(1);
  EXPECT_EQ(root.open(control_file, O_RDONLY), -ENOMEM);
  ASSERT_EQ(unload(), 0) << "the failed open holds no reference";
  EXPECT_EQ(kernel.log().dmesg(), "FAN control driver initialized.\nFAN control driver cleanup.\n");
}

// 2.6.18 does not refuse a proc entry whose name is taken: the newer one
// hides the older until it is removed.
TEST_F(ModuleFiles, ASecondProcEntryOfTheNameHidesTheFirst) {
  fan.preset(0x01);
  ASSERT_NE(create_proc_entry("brezlo", 0, nullptr), nullptr);
  const auto brezlo = std::ranges::count_if(
      kernel.list_directory("/proc"), [](const auto &entry) { return entry.name == "brezlo"; });
  EXPECT_EQ(brezlo, 2) << "two entries named brezlo";
  EXPECT_EQ(root.write_file(control_file, "0"), -EIO) << "the newer entry has no operations";
  EXPECT_EQ(status(), "");
  remove_proc_entry("brezlo", nullptr);
  EXPECT_EQ(status(), "status: 01\n");
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(kernel.stat_mode(control_file), -ENOENT);
}

// A proc entry's owner is held by the entry's inode, which exists while a
// file of the entry is open: once, however many there are.
TEST(ProcEntry, ItsOwnerIsHeldWhileAFileOfItIsOpen) {
  hostkernel::Kernel kernel;
  hostkernel::Process root{kernel};
  ASSERT_EQ(root.init_module(PROC_OWNER_MODULE, ""), 0);
  const int first = root.open("/proc/proc_owner", O_RDONLY);
  const int second = root.open("/proc/proc_owner", O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(root.read_file("/sys/module/proc_owner/refcnt").data, "1\n");
  EXPECT_EQ(root.delete_module("proc_owner", O_NONBLOCK), -EAGAIN);
  EXPECT_EQ(root.read_to_end(first).data, "owned\n");
  EXPECT_EQ(root.close(first), 0);
  EXPECT_EQ(root.delete_module("proc_owner", O_NONBLOCK), -EAGAIN);
  EXPECT_EQ(root.close(second), 0);
  EXPECT_EQ(root.read_file("/sys/module/proc_owner/refcnt").data, "0\n");
  EXPECT_EQ(root.delete_module("proc_owner", O_NONBLOCK), 0);
}

}  // namespace
}  // namespace brezlo_test
