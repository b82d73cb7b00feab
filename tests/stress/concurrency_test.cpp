// Several processes opening, writing, reading, seeking and closing the
// control file at once while another changes the policy.  Run under
// ThreadSanitizer (the tsan preset), any data race in the host kernel or the
// module fails the test.
#include <array>
#include <atomic>
#include <cstdio>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "booted_kernel.hpp"

namespace brezlo_test {
namespace {

using hostkernel::Credentials;
using hostkernel::Process;

constexpr int writers = 4;
constexpr int policy_changes = 1000;
constexpr int min_rounds = 500;
constexpr unsigned int preset_value = 0x5a;

// Every value written has a low byte of 2 or more, which the mask reduces to
// 1: a stored byte tells which policy the write saw.  Writes while the
// policy changes store 0x80 and up; each writer's last write stores its own
// value below that.
unsigned int running_value(int writer, int round) {
  return 0x80 + static_cast<unsigned int>(writer * 37 + round) % 0x80;
}
unsigned int last_value(int writer) { return 0x10 + static_cast<unsigned int>(writer); }

std::string hex_byte(unsigned int value) {
  char text[3];
  std::snprintf(text, sizeof(text), "%02x", value);
  return text;
}

// What a status line, or its end read from offset `from`, may be: the
// register only ever holds the preset or what some write stored.
std::string check_status(const std::string &text, std::size_t from) {
  static const std::set<std::string> possible = [] {
    std::set<std::string> lines;
    for (unsigned int v : {preset_value, 1U}) lines.insert("status: " + hex_byte(v) + "\n");
    for (unsigned int v = 0x80; v <= 0xff; ++v) lines.insert("status: " + hex_byte(v) + "\n");
    for (int w = 0; w < writers; ++w) lines.insert("status: " + hex_byte(last_value(w)) + "\n");
    return lines;
  }();
  for (const auto &line : possible)
    if (line.substr(from) == text) return {};
  return "bad status text from offset " + std::to_string(from) + ": \"" + text + "\"";
}

class Concurrency : public BootedKernel, public ::testing::WithParamInterface<int> {};

TEST_P(Concurrency, ProcessesAndPolicyChangesAtOnce) {
  const int final_mask = GetParam();
  ASSERT_EQ(load(), 0);
  fan.preset(preset_value);

  std::latch start(writers + 1);
  std::atomic<bool> policy_settled{false};
  std::vector<std::vector<std::string>> problems(writers + 1);
  const auto note = [&](int who, const std::string &what) {
    if (problems[who].size() < 5) problems[who].push_back(what);
  };

  std::vector<std::thread> threads;
  threads.reserve(writers + 1);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Process self(kernel, Credentials::root());
      start.arrive_and_wait();
      for (int round = 0; round < min_rounds || !policy_settled.load(std::memory_order_acquire);
           ++round) {
        const int fd = self.open(control_file, O_RDWR);
        if (fd < 0) {
          note(w, "open: " + std::to_string(fd));
          continue;
        }
        const std::string text = std::to_string(running_value(w, round)) + "\n";
        if (self.write(fd, text) != static_cast<ssize_t>(text.size())) note(w, "write refused");
        if (self.lseek(fd, 0, SEEK_SET) != 0) note(w, "seek to 0 failed");
        // Whole lines in reads of 4, 11 and 64 bytes, and the tail of a line
        // after a seek into it.
        const std::size_t chunk = std::array<std::size_t, 3>{4, 11, 64}[round % 3];
        const auto line = self.read_to_end(fd, chunk);
        if (line.error != 0) note(w, "read: " + std::to_string(line.error));
        if (auto bad = check_status(line.data, 0); !bad.empty()) note(w, bad);
        if (self.lseek(fd, 8, SEEK_SET) != 8) note(w, "seek to 8 failed");
        if (auto bad = check_status(self.read_to_end(fd).data, 8); !bad.empty()) note(w, bad);
        if (self.close(fd) != 0) note(w, "close failed");
      }
      // The policy is settled: this write must follow it.
      const std::string text = std::to_string(last_value(w));
      if (self.write_file(control_file, text) != static_cast<long>(text.size()))
        note(w, "last write refused");
    });
  }
  threads.emplace_back([&] {
    Process admin(kernel, Credentials::root());
    start.arrive_and_wait();
    for (int change = 0; change < policy_changes; ++change) {
      const std::string value = change % 2 == 0 ? "0" : std::to_string(change);
      if (admin.write_file(mask_file, value + "\n") != static_cast<long>(value.size() + 1))
        note(writers, "mask write refused");
      // Only this thread sets mask, so it reads back what it wrote.
      if (auto shown = admin.read_file(mask_file).data; shown != value + "\n")
        note(writers, shown.insert(0, "mask reads as ").append(" after ").append(value));
    }
    if (admin.write_file(mask_file, std::to_string(final_mask)) < 1)
      note(writers, "final mask write refused");
    policy_settled.store(true, std::memory_order_release);
  });
  for (auto &t : threads) t.join();

  for (int who = 0; who <= writers; ++who)
    EXPECT_TRUE(problems[who].empty()) << "thread " << who << ": " << problems[who].front();

  // The register holds what one of the last writes stored, under the final
  // policy.
  std::set<unsigned int> last_stores;
  for (int w = 0; w < writers; ++w) last_stores.insert(final_mask != 0 ? 1 : last_value(w));
  EXPECT_TRUE(last_stores.contains(fan.peek())) << "register " << hex_byte(fan.peek());
  EXPECT_EQ(status(), "status: " + hex_byte(fan.peek()) + "\n");
  EXPECT_EQ(root.read_file(mask_file).data, std::to_string(final_mask) + "\n");
  EXPECT_EQ(root.read_file("/sys/module/brezlo/refcnt").data, "0\n");
  EXPECT_EQ(unload(), 0);
}

INSTANTIATE_TEST_SUITE_P(FinalMask, Concurrency, ::testing::Values(0, 5),
                         [](const auto &info) { return "mask" + std::to_string(info.param); });

}  // namespace
}  // namespace brezlo_test
