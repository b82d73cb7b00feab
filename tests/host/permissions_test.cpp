// Who may open what: only the privileged change the fan or its policy.
#include "booted_kernel.hpp"

namespace brezlo_test {
namespace {

class Permissions : public BootedKernel {
 protected:
  void SetUp() override { ASSERT_EQ(load(), 0); }
};

TEST_F(Permissions, OthersMayReadButNotWrite) {
  for (auto path : {control_file, mask_file}) {
    EXPECT_EQ(nobody.open(path, O_WRONLY), -EACCES) << path;
    EXPECT_EQ(nobody.open(path, O_RDWR), -EACCES) << path;
  }
  // preset does not count as a store, so the zero expected at the end also covers the refused
  // opens above.
  fan.preset(0x01);
  EXPECT_EQ(nobody.read_file(control_file).data, "status: 01\n");
  EXPECT_EQ(nobody.read_file(mask_file).data, "1\n");
  EXPECT_EQ(fan.stores(), 0U);
}

TEST_F(Permissions, RootOverridesTheReadOnlyMode) {
  EXPECT_EQ(root.write_file(control_file, "1"), 1);
  EXPECT_EQ(fan.peek(), 0x01);
  // Root gets past the mode check, so the error comes from the write itself. The same call by
  // nobody stops at the permission check with -EACCES, which tells the two causes apart.
  EXPECT_EQ(root.write_file("/proc/version", "1"), -EIO) << "a proc file without a write routine";
  EXPECT_EQ(nobody.write_file("/proc/version", "1"), -EACCES);
}

}  // namespace
}  // namespace brezlo_test
