// Loading and unloading the module, its parameter, and loads that fail.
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

TEST_F(Lifecycle, UnloadIsRefusedWhileAFileOfTheModuleIsOpen) {
  ASSERT_EQ(load(), 0);
  for (auto path : {control_file, mask_file}) {
    const int fd = root.open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(root.read_file("/sys/module/brezlo/refcnt").data, "1\n");
    EXPECT_EQ(unload(), -EAGAIN) << path;
    EXPECT_EQ(status(), "status: 00\n") << "the refused unload changed nothing";
    EXPECT_EQ(root.close(fd), 0);
  }
  EXPECT_EQ(root.read_file("/sys/module/brezlo/refcnt").data, "0\n");
  EXPECT_EQ(unload(), 0);
  expect_gone();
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

TEST_F(Lifecycle, SettingsWithoutAValueOrForNoParameter) {
  EXPECT_EQ(load("mask"), -EINVAL);
  EXPECT_EQ(kernel.log().dmesg(), "brezlo: `' invalid for parameter `mask'\n");
  expect_gone();

  kernel.log().clear();
  ASSERT_EQ(load("speed=3 mask=0"), 0) << "an unknown parameter is ignored";
  EXPECT_EQ(kernel.log().dmesg(),
            "brezlo: unknown parameter 'speed' ignored\nFAN control driver initialized.\n");
  EXPECT_EQ(root.read_file(mask_file).data, "0\n");
}

TEST_F(Lifecycle, LoaderRefusals) {
  EXPECT_EQ(unload(), -ENOENT);
  EXPECT_EQ(nobody.init_module(BREZLO_MODULE, ""), -EPERM);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(load(), -EEXIST);
  EXPECT_EQ(nobody.delete_module("brezlo", O_NONBLOCK), -EPERM);
  EXPECT_EQ(root.init_module(CASES_DIR "/control-writes.txt", ""), -ENOEXEC);
}

TEST_F(Lifecycle, ModuleNeedingAnUnknownSymbolDoesNotLoad) {
  EXPECT_EQ(root.init_module(UNKNOWN_SYMBOL_MODULE, ""), -ENOENT);
  EXPECT_EQ(kernel.log().dmesg(), "unknown_symbol: Unknown symbol not_a_kernel_service\n");
  EXPECT_TRUE(kernel.modules().list().empty());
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
