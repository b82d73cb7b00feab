// gdb's interface for code that a program loads itself: each module's image,
// with its sections at their addresses, is registered while the module is
// loaded, so that a debugger attached to the program (or starting it) sees
// the module's symbols and lines.
#pragma once

#include <span>

namespace hostkernel {

class DebugRegistration {
 public:
  DebugRegistration() = default;
  // Registers the image, which must stay as it is until this is destroyed.
  explicit DebugRegistration(std::span<const unsigned char> image);
  ~DebugRegistration();
  DebugRegistration(const DebugRegistration &) = delete;
  DebugRegistration &operator=(const DebugRegistration &) = delete;

 private:
  struct Entry;
  Entry *entry_ = nullptr;
};

}  // namespace hostkernel
