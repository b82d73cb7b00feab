// The kernel log: what printk writes and dmesg shows.
#pragma once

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

class KernelLog {
 public:
  // The level of a line that does not start with "<N>": 2.6.18's
  // default_message_loglevel.
  static constexpr int default_level = 4;

  // Appends printk's formatted text.  A "<N>" at the start of a line sets its
  // level and is not part of the text; elsewhere it is plain text.
  void append(std::string_view text);

  [[nodiscard]] std::vector<LogRecord> records() const;
  // The log as busybox dmesg prints it: the lines without their levels.
  [[nodiscard]] std::string dmesg() const;
  // The log as 2.6.18's log buffer holds it and syslog(2) reads it (dmesg -r):
  // each line after its "<N>".
  [[nodiscard]] std::string buffer() const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<LogRecord> records_;
};

}  // namespace hostkernel
