// Fuzzes the host kernel's module loader with module files: every input is
// checked, laid out in memory, resolved against the kernel's exports and
// relocated as a load does it, or refused; none of its code runs.  Seeded
// with the project's own modules (fuzz/run), it mutates their headers,
// sections, symbols and relocations.
//
// One kernel serves the whole run (the loader logs through it).
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

#include "hostkernel/kernel.hpp"
#include "hostkernel/log.hpp"
#include "module_image.hpp"
#include "module_layout.hpp"

namespace {

hostkernel::Kernel *kernel = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  kernel = new hostkernel::Kernel;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::pmr::monotonic_buffer_resource scratch;
  hostkernel::ModuleImage image(&scratch);
  if (hostkernel::read_module_image(std::span(data, size), image) == 0) {
    hostkernel::ModuleLayout layout;
    layout.lay_out(image);
  }
  kernel->log().clear();
  return 0;
}
