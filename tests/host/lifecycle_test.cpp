// Loading and unloading the module, its parameter, and loads that fail.
#include <sstream>

#include "booted_kernel.hpp"

namespace brezlo_test {
namespace {

using hostkernel::LogRecord;

constexpr std::string_view module_directory = "/sys/module/brezlo";

class Lifecycle : public BootedKernel {
 protected:
  // Nothing of the module is left in the kernel.
  void expect_gone() {
    EXPECT_FALSE(kernel.modules().loaded("brezlo"));
    EXPECT_EQ(kernel.stat_mode(control_file), -ENOENT);
    EXPECT_EQ(kernel.stat_mode(module_directory), -ENOENT);
  }
};

TEST_F(Lifecycle, LoadCreatesTheFileAndUnloadRemovesIt) {
  fan.preset(0x3c);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(kernel.log().records(),
            (std::vector<LogRecord>{{4, "FAN control driver initialized.", true}}));
  EXPECT_EQ(kernel.stat_mode(control_file), 0100444) << "a regular file, readable by all";
  EXPECT_EQ(kernel.stat_mode(mask_file), 0100644);
  EXPECT_EQ(root.read_file(mask_file).data, "1\n");

  ASSERT_EQ(unload(), 0);
  EXPECT_EQ(kernel.log().dmesg(), "FAN control driver initialized.\nFAN control driver cleanup.\n");
  expect_gone();
  EXPECT_EQ(fan.loads(), 0U);
  EXPECT_EQ(fan.stores(), 0U);
  EXPECT_EQ(fan.peek(), 0x3c);
}

TEST_F(Lifecycle, MaskSetAtLoadLastsUntilUnload) {
  ASSERT_EQ(load("mask=0"), 0);
  EXPECT_EQ(root.read_file(mask_file).data, "0\n");
  EXPECT_EQ(root.write_file(control_file, "255"), 3);
  EXPECT_EQ(fan.peek(), 0xff);
  ASSERT_EQ(unload(), 0);

  ASSERT_EQ(load(), 0);
  EXPECT_EQ(root.read_file(mask_file).data, "1\n") << "a new load starts from the default";
  EXPECT_EQ(root.write_file(control_file, "255"), 3);
  EXPECT_EQ(fan.peek(), 0x01);
}

TEST_F(Lifecycle, MaskChangedWhileLoadedActsFromTheNextWrite) {
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(root.write_file(mask_file, "0\n"), 2);
  EXPECT_EQ(root.write_file(control_file, "0x1f"), 4);
  EXPECT_EQ(fan.peek(), 0x1f);
  EXPECT_EQ(root.write_file(mask_file, "1\n"), 2);
  EXPECT_EQ(fan.peek(), 0x1f) << "changing the policy stores nothing";
  EXPECT_EQ(root.write_file(control_file, "0x1f"), 4);
  EXPECT_EQ(fan.peek(), 0x01);
}

TEST_F(Lifecycle, FailedProcEntryFailsTheLoadWithEbusy) {
  kernel.faults().fail_proc_entries(true);
  EXPECT_EQ(load(), -EBUSY);
  EXPECT_EQ(kernel.log().records(),
            (std::vector<LogRecord>{{3, "fail to create /proc/brezlo.", true}}))
      << "one error-level line, ended so that the next message starts its own";
  expect_gone();

  kernel.faults().fail_proc_entries(false);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(kernel.log().dmesg(), "fail to create /proc/brezlo.\nFAN control driver initialized.\n")
      << "the failed load ran no unload routine";
}

// Load-time settings as 2.6.18 parses them: blank-separated, the value after
// the first '=' (one at the start does not count), quotes around blanks; the
// first setting that fails fails the load and is logged.
TEST_F(Lifecycle, LoadTimeSettings) {
  const struct {
    const char *settings;
    int result;          // the load's
    const char *mask;    // the value mask then shows, when the load succeeds
    const char *logged;  // what the log has before the module's own line
  } cases[] = {
      {"mask=0", 0, "0\n", ""},
      {"  mask=7   mask=0 ", 0, "0\n", ""},
      {"mask=\"0x1f\"", 0, "31\n", ""},
      {"\"mask=5 \"", 0, "5\n", ""},
      {"mask=12abc", 0, "12\n", ""},
      {"mask", -EINVAL, nullptr, "brezlo: `' invalid for parameter `mask'\n"},
      {"mask=", -EINVAL, nullptr, "brezlo: `' invalid for parameter `mask'\n"},
      {"mask==5", -EINVAL, nullptr, "brezlo: `=5' invalid for parameter `mask'\n"},
      {"mask=0 mask=+1", -EINVAL, nullptr, "brezlo: `+1' invalid for parameter `mask'\n"},
      {"=1", -ENOENT, nullptr, "brezlo: Unknown parameter `=1'\n"},
      {"speed=3 mask=0", -ENOENT, nullptr, "brezlo: Unknown parameter `speed'\n"},
      {"mask=0 speed", -ENOENT, nullptr, "brezlo: Unknown parameter `speed'\n"},
      {"Mask=0", -ENOENT, nullptr, "brezlo: Unknown parameter `Mask'\n"},
  };
  for (const auto &c : cases) {
    kernel.log().clear();
    ASSERT_EQ(load(c.settings), c.result) << c.settings;
    if (c.result != 0) {
      EXPECT_EQ(kernel.log().dmesg(), c.logged) << c.settings;
      expect_gone();
      continue;
    }
    EXPECT_EQ(kernel.log().dmesg(), std::string(c.logged) + "FAN control driver initialized.\n")
        << c.settings;
    EXPECT_EQ(root.read_file(mask_file).data, c.mask) << c.settings;
    ASSERT_EQ(unload(), 0);
  }
  const auto records = kernel.log().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, 3) << "refused settings are logged as errors";
}

TEST_F(Lifecycle, LoaderRefusals) {
  EXPECT_EQ(unload(), -ENOENT);
  EXPECT_EQ(nobody.init_module(BREZLO_MODULE, ""), -EPERM);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(load(), -EEXIST);
  EXPECT_EQ(nobody.delete_module("brezlo", O_NONBLOCK), -EPERM);
}

// What is not a module is refused as an invalid module format.
TEST_F(Lifecycle, NotAModule) {
  for (const char *file :
       {CASES_DIR "/control-writes.txt", CASES_DIR, "/dev/null", "/proc/self/exe"})
    EXPECT_EQ(root.init_module(file, ""), -ENOEXEC) << file;
  EXPECT_EQ(kernel.log().dmesg(),
            "Invalid ELF header magic: != \\177ELF\n"
            "Invalid ELF header len 0\n"
            "Invalid ELF header len 0\n"
            "Invalid ELF header type: 3 != 1\n")
      << "each refusal says why, an executable by its ELF type";
  EXPECT_TRUE(kernel.modules().list().empty());
}

TEST_F(Lifecycle, ModuleNeedingAnUnknownSymbolDoesNotLoad) {
  EXPECT_EQ(root.init_module(UNKNOWN_SYMBOL_MODULE, ""), -ENOENT);
  EXPECT_EQ(kernel.log().dmesg(), "unknown_symbol: Unknown symbol not_a_kernel_service\n");
  EXPECT_TRUE(kernel.modules().list().empty());
}

// A weak undefined symbol binds to the kernel's export, or is 0 where the
// kernel exports none, as 2.6.18's loader leaves it: never to a function of
// the program that the kernel runs in.
TEST_F(Lifecycle, WeakSymbolsBindToExportsOnly) {
  ASSERT_EQ(root.init_module(WEAK_SYMBOLS_MODULE, ""), 0);
  EXPECT_EQ(kernel.log().dmesg(), "weak_symbols: memmove bound, getpid 0\n");
  EXPECT_EQ(root.delete_module("weak_symbols", O_NONBLOCK), 0);
}

TEST_F(Lifecycle, AModuleWithoutALicenseTaintsAndOneWithoutUnloadStays) {
  ASSERT_EQ(root.init_module(NO_LICENSE_MODULE, ""), 0);
  EXPECT_EQ(root.delete_module("no_license", O_NONBLOCK), -EBUSY);
  std::istringstream line(root.read_file("/proc/modules").data);
  std::string name, size, refcount, users, state, address;
  line >> name >> size >> refcount >> users >> state >> address;
  EXPECT_EQ(name + " " + refcount + " " + users + " " + state, "no_license 0 [permanent], Live");
  EXPECT_EQ(address.size(), 2 + 2 * sizeof(void *)) << address << ": as %p prints it";
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(kernel.log().dmesg(),
            "no_license: module license 'unspecified' taints kernel.\n"
            "FAN control driver initialized.\n");
}

TEST(ModuleFile, DeclaresItsMetadata) {
  const auto info = hostkernel::read_modinfo(BREZLO_MODULE);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->get("version"), "1.99");
  EXPECT_EQ(info->get("license"), "GPL");
  EXPECT_EQ(info->get("description"), "KESTRALO Case Fan Control Driver");
  EXPECT_FALSE(info->get("author").value_or("").empty());
  EXPECT_EQ(info->get("parmtype"), "mask:int");
  EXPECT_EQ(info->get("depends"), "");
  EXPECT_EQ(info->get("vermagic"), hostkernel::Kernel::vermagic);
}

}  // namespace
}  // namespace brezlo_test
