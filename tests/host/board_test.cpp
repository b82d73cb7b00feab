/*
 * Loads the module into a host kernel, writes and reads its proc file, and unloads it, to check
 * the whole path once, log included.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"

TEST(Smoke, LoadWriteRead) {
  hostkernel::Kernel kernel;
  hostkernel::Process root(kernel);
  ASSERT_EQ(root.init_module(BREZLO_MODULE, ""), 0);
  EXPECT_EQ(root.write_file("/proc/brezlo", "1\n"), 2);
  EXPECT_EQ(root.read_file("/proc/brezlo").data, "status: 01\n");
  EXPECT_EQ(root.delete_module("brezlo", O_NONBLOCK), 0);
  EXPECT_EQ(kernel.log().dmesg(), "FAN control driver initialized.\nFAN control driver cleanup.\n");
}
