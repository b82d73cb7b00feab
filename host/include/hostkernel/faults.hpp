// Failures and conditions that tests can make the host kernel produce on
// purpose.
#pragma once

#include <atomic>

namespace hostkernel {

class FaultInjection {
 public:
  // create_proc_entry returns null while this is set.
  void fail_proc_entries(bool fail) { fail_proc_entries_.store(fail); }
  [[nodiscard]] bool proc_entry_fails() const { return fail_proc_entries_.load(); }

  // The next `count` kernel allocations fail.
  void fail_next_allocations(int count) { failing_allocations_.store(count); }
  // Consumes one allocation: false when it is to fail.
  [[nodiscard]] bool allocation_succeeds() {
    int left = failing_allocations_.load();
    while (left > 0) {
      if (failing_allocations_.compare_exchange_weak(left, left - 1)) return false;
    }
    return true;
  }

  // While set (the default), a module's write finds digits on the stack where
  // its frame will be, as a real kernel stack holds what earlier calls left
  // there.  The benchmarks clear it: they measure the module, not the model.
  void leave_stack_digits(bool leave) { stack_digits_.store(leave); }
  [[nodiscard]] bool stack_digits() const { return stack_digits_.load(); }

 private:
  std::atomic<bool> stack_digits_{true};
  std::atomic<bool> fail_proc_entries_{false};
  std::atomic<int> failing_allocations_{0};
};

}  // namespace hostkernel
