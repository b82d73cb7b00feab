// Writes from caller buffers that are not, or only partly, readable.
#include <memory>

#include "booted_kernel.hpp"

namespace brezlo_test {
namespace {

class UserBuffer : public BootedKernel {
 protected:
  void SetUp() override {
    ASSERT_EQ(load("mask=0"), 0);
    fan.preset(0x5a);
    fd = open_control(O_WRONLY);
  }

  void expect_untouched() {
    EXPECT_EQ(fan.stores(), 0U);
    EXPECT_EQ(fan.peek(), 0x5a);
  }

  int fd = -1;
};

// A buffer of every accepted length whose readable part ends anywhere inside
// it: nothing is stored unless every byte was readable.
TEST_F(UserBuffer, PartlyReadableBufferFaultsAtEveryLengthAndSplit) {
  const std::string digits = "777777777777777";
  for (std::size_t length = 1; length <= 15; ++length) {
    for (std::size_t readable = 0; readable < length; ++readable) {
      const char *buf = root.memory().place_before_guard(digits.substr(0, readable));
      ASSERT_EQ(root.write(fd, buf, length), -EFAULT)
          << length << " bytes, " << readable << " readable";
    }
    const char *whole = root.memory().place_before_guard(digits.substr(0, length));
    ASSERT_EQ(root.write(fd, whole, length), static_cast<ssize_t>(length));
    ASSERT_EQ(fan.stores(), length) << "one store per accepted write";
    fan.preset(0x5a);
  }
}

TEST_F(UserBuffer, UnreadableAddressesFault) {
  const auto heap = std::make_unique<char[]>(16);
  heap[0] = '1';
  const char stack[] = "1";
  const auto *above_limit = reinterpret_cast<const char *>(root.memory().limit());
  const struct {
    const char *what;
    const void *buf;
  } cases[] = {
      {"an unmapped user page", root.memory().unmapped_address()},
      {"the null page", nullptr},
      {"host heap, not user memory", heap.get()},
      {"host stack, not user memory", stack},
      {"the address limit", above_limit},
      {"across the address limit", above_limit - 1},
  };
  for (const auto &c : cases) EXPECT_EQ(root.write(fd, c.buf, 2), -EFAULT) << c.what;
  expect_untouched();
}

// The size is checked before the buffer: an oversized write from a bad user
// address is refused for its size, as long as the range lies in user space.
TEST_F(UserBuffer, OversizedWriteIsRefusedBeforeTheBufferIsRead) {
  EXPECT_EQ(root.write(fd, root.memory().unmapped_address(), 16), -EINVAL);
  EXPECT_EQ(root.write(fd, reinterpret_cast<const void *>(root.memory().limit()), 16), -EFAULT);
  expect_untouched();
}

}  // namespace
}  // namespace brezlo_test
