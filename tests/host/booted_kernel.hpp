// A booted host kernel with the brezlo module file at hand, and the callers
// that tests act through: root and an unprivileged user.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"

namespace brezlo_test {

inline constexpr std::string_view control_file = "/proc/brezlo";
inline constexpr std::string_view mask_file = "/sys/module/brezlo/parameters/mask";

class BootedKernel : public ::testing::Test {
 protected:
  int load(std::string_view settings = "") { return root.init_module(BREZLO_MODULE, settings); }
  int unload() { return root.delete_module("brezlo", O_NONBLOCK); }

  // Opens the control file as root, failing the test if that fails.
  int open_control(int flags) {
    const int fd = root.open(control_file, flags);
    EXPECT_GE(fd, 0) << "open " << control_file << ": " << fd;
    return fd;
  }

  // The status line that a fresh open reads.
  std::string status() { return root.read_file(control_file).data; }

  hostkernel::Kernel kernel;
  hostkernel::Process root{kernel, hostkernel::Credentials::root()};
  hostkernel::Process nobody{kernel, hostkernel::Credentials::nobody()};
  hostkernel::FanRegister &fan = kernel.fan();
};

}  // namespace brezlo_test
