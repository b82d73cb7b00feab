// Several processes opening, writing, reading, seeking and closing the
// control file at once while another changes the policy; threads of one
// process sharing its descriptors, its memory and an open file, as the
// console's FUSE threads share a task.  Run under ThreadSanitizer (the tsan
// preset), any data race in the host kernel or the module fails the test.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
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

constexpr int rounds = 300;

// Threads of one process and of several, each job on a thread of its own.
class ThreadsAtOnce : public BootedKernel {
 protected:
  void SetUp() override { ASSERT_EQ(load("mask=0"), 0); }

  // Runs each job on a thread of its own, all at once.
  static void run_at_once(const std::vector<std::function<void()>> &jobs) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (const auto &job : jobs)
      threads.emplace_back([&go, &job] {
        while (!go.load()) std::this_thread::yield();
        job();
      });
    go.store(true);
    for (auto &thread : threads) thread.join();
  }
};

// Writers of their own values and readers, sharing root's descriptor table
// and user memory or each in a process of its own: each write is taken, each
// read is a whole status line of a value written, and the module is free
// of references at the end.
TEST_F(ThreadsAtOnce, WritersAndReadersInOneProcessAndInSeveral) {
  fan.preset(0x5a);
  const std::set<std::string> written = {"status: 5a\n", "status: 11\n", "status: 22\n",
                                         "status: 33\n", "status: 44\n"};
  hostkernel::Process other_writer{kernel};
  hostkernel::Process other_reader{kernel};
  std::atomic<int> taken{0};
  std::atomic<int> whole{0};
  std::vector<std::string> odd_lines;
  std::mutex odd_mutex;
  const auto writer = [&](hostkernel::Process &process, std::string_view value) {
    return [&, value] {
      for (int i = 0; i < rounds; ++i)
        if (process.write_file(control_file, value) == static_cast<long>(value.size())) ++taken;
    };
  };
  const auto reader = [&](hostkernel::Process &process) {
    return [&] {
      for (int i = 0; i < rounds; ++i) {
        const auto read = process.read_file(control_file);
        if (read.error == 0 && written.contains(read.data)) {
          ++whole;
        } else {
          const std::lock_guard guard(odd_mutex);
          odd_lines.push_back(read.data + " (error " + std::to_string(read.error) + ")");
        }
      }
    };
  };
  run_at_once({writer(root, "0x11\n"), writer(root, "0x22\n"), writer(other_writer, "0x33\n"),
               writer(other_writer, "0x44\n"), reader(root), reader(root), reader(other_reader),
               reader(other_reader)});
  EXPECT_EQ(taken, 4 * rounds);
  EXPECT_EQ(whole, 4 * rounds);
  EXPECT_TRUE(odd_lines.empty()) << "for instance: " << odd_lines.front();
  EXPECT_TRUE(written.contains(status()));
  EXPECT_EQ(root.read_file("/sys/module/brezlo/refcnt").data, "0\n");
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(kernel.log().dmesg(), "FAN control driver initialized.\nFAN control driver cleanup.\n")
      << "nothing an open took is left";
}

// Two threads reading one open byte by byte: between them they read the one
// status line, and the file's position moves by each byte read.
TEST_F(ThreadsAtOnce, TwoThreadsReadOneOpenByteByByte) {
  for (int round = 0; round < rounds; ++round) {
    fan.preset(static_cast<std::uint8_t>(round));
    const int fd = open_control(O_RDONLY);
    std::string parts[2];
    const auto read_bytes = [&](std::string &part) {
      return [&] {
        auto *byte = reinterpret_cast<char *>(root.memory().scratch(1));
        while (root.read(fd, byte, 1) == 1) part.push_back(*byte);
      };
    };
    run_at_once({read_bytes(parts[0]), read_bytes(parts[1])});
    std::string bytes = parts[0] + parts[1];
    std::string line = status();
    std::ranges::sort(bytes);
    std::ranges::sort(line);
    ASSERT_EQ(bytes, line) << "round " << round << ": " << parts[0] << " | " << parts[1];
    ASSERT_EQ(root.lseek(fd, 0, SEEK_CUR), 11) << "round " << round;
    EXPECT_EQ(root.close(fd), 0);
  }
}

// Opens and closes of the module's files on several threads while another
// thread asks to unload it: the unload is refused while any is open, and
// succeeds once the others are done.
TEST_F(ThreadsAtOnce, UnloadRefusedWhileOtherThreadsHoldTheModule) {
  std::atomic<int> finished{0};
  int attempts = 0;
  int refused = 0;
  std::vector<std::function<void()>> jobs;
  for (const std::string_view file : {control_file, mask_file, control_file})
    jobs.emplace_back([&, file] {
      hostkernel::Process process{kernel};
      for (int i = 0; i < rounds; ++i) {
        const int fd = process.open(file, O_RDONLY);
        EXPECT_GE(fd, 0) << file;
        if (fd >= 0) process.close(fd);
      }
      ++finished;
    });
  jobs.emplace_back([&] {
    hostkernel::Process holder{kernel};
    const int fd = holder.open(control_file, O_RDONLY);
    while (finished.load() < 3) {
      ++attempts;
      if (holder.delete_module("brezlo", O_NONBLOCK) == -EWOULDBLOCK) ++refused;
      std::this_thread::yield();
    }
    holder.close(fd);
  });
  run_at_once(jobs);
  EXPECT_GT(attempts, 0);
  EXPECT_EQ(refused, attempts);
  EXPECT_TRUE(kernel.modules().loaded("brezlo"));
  EXPECT_EQ(root.read_file("/sys/module/brezlo/refcnt").data, "0\n");
  EXPECT_EQ(unload(), 0);
}

}  // namespace
}  // namespace brezlo_test
