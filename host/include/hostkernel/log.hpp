// The kernel log: what printk writes and dmesg shows.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hostkernel {

// One line of the log.  A line without its newline yet is still open: the
// next message continues it, as the kernel's log buffer does.
struct LogRecord {
  int level;
  std::string text;
  bool complete;

  bool operator==(const LogRecord &) const = default;
};

// 2.6.18's log buffer: a ring of characters, each line after its "<N>", that
// keeps the last `size` of them; what is older is overwritten one character
// at a time, so the oldest line left may have lost its start.
class KernelLog {
 public:
  // The level of a line that does not start with "<N>": 2.6.18's
  // default_message_loglevel.
  static constexpr int default_level = 4;
  // The board's CONFIG_LOG_BUF_SHIFT is 14.
  static constexpr std::size_t size = std::size_t{1} << 14;

  // Appends printk's formatted text.  A "<N>" at the start of a line sets its
  // level and is not part of the text; elsewhere it is plain text.
  void append(std::string_view text);

  // The lines that a read of the buffer gives.  A line whose start the ring
  // has overwritten comes at the default level with what is left of it.
  [[nodiscard]] std::vector<LogRecord> records() const;
  // The log as busybox dmesg prints it: the lines without their levels.
  [[nodiscard]] std::string dmesg() const;
  // The log as syslog(2) reads it (dmesg -r): what is left since the last
  // clear, each line after its "<N>".
  [[nodiscard]] std::string buffer() const;
  // What syslog(2) counts as unread: every character the ring holds, as no
  // reader of the log consumes any here (a clear does not change it).
  [[nodiscard]] std::size_t unread() const;
  void clear();

 private:
  void emit(char c);

  mutable std::mutex lock_;
  std::string ring_;           // the last `size` characters, the oldest first
  std::size_t logged_ = 0;     // how many of them a read gives
  bool line_started_ = false;  // the last line has no newline yet
};

}  // namespace hostkernel
