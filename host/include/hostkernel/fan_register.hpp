// The KESTRALO's I/O space as the host kernel emulates it.
#pragma once

#include <atomic>
#include <cstdint>

namespace hostkernel {

// The fan control register, one byte.  The board side (tests, the console's
// devmem) can look at it and preset it without counting as the kernel's
// accesses; the counters tell how many loads and stores the kernel made.
class FanRegister {
 public:
  // Where the board kernel maps the register.
  static constexpr std::uintptr_t address = 0xFE8D0006;

  [[nodiscard]] std::uint8_t peek() const { return value_->load(); }
  void preset(std::uint8_t value) { value_->store(value); }

  // Moves the register into a byte that the board side provides, such as one
  // in a page shared with other processes (what the console's devmem maps),
  // keeping its value.  Call it before any module runs.
  void place_at(std::atomic<std::uint8_t> &cell) {
    cell.store(value_->load());
    value_ = &cell;
  }
  [[nodiscard]] std::uint64_t loads() const { return loads_.load(); }
  [[nodiscard]] std::uint64_t stores() const { return stores_.load(); }

  // The kernel's single 8-bit accesses.
  std::uint8_t load() {
    loads_.fetch_add(1);
    return value_->load();
  }
  void store(std::uint8_t value) {
    stores_.fetch_add(1);
    value_->store(value);
  }

 private:
  std::atomic<std::uint8_t> own_{0};
  std::atomic<std::uint8_t> *value_ = &own_;
  std::atomic<std::uint64_t> loads_{0};
  std::atomic<std::uint64_t> stores_{0};
};

}  // namespace hostkernel
