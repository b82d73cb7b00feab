// kernel/printk.c: the kernel log and printk.
#include "hostkernel/log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "hostkernel/kernel.hpp"
#include "kapi/kernel.h"

namespace hostkernel {
namespace {

// "<N>" with N from 0 to 7 at the start of a line.
bool level_prefix(std::string_view text, int &level) {
  if (text.size() < 3 || text[0] != '<' || text[1] < '0' || text[1] > '7' || text[2] != '>')
    return false;
  level = text[1] - '0';
  return true;
}

}  // namespace

void KernelLog::emit(char c) {
  // Dropping the oldest a character at a time, as emit_log_char does; the
  // string is trimmed by halves so that appending stays cheap.
  ring_.push_back(c);
  if (ring_.size() >= 2 * size) ring_.erase(0, ring_.size() - size);
  if (logged_ < size) logged_++;
}

void KernelLog::append(std::string_view text) {
  std::lock_guard guard(lock_);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!line_started_) {
      int level = default_level;
      if (!level_prefix(text.substr(i), level)) {
        emit('<');
        emit(static_cast<char>('0' + default_level));
        emit('>');
      }
      line_started_ = true;
    }
    emit(text[i]);
    if (text[i] == '\n') line_started_ = false;
  }
}

std::string KernelLog::buffer() const {
  std::lock_guard guard(lock_);
  return ring_.substr(ring_.size() - logged_);
}

std::size_t KernelLog::unread() const {
  std::lock_guard guard(lock_);
  return std::min(ring_.size(), size);
}

std::vector<LogRecord> KernelLog::records() const {
  const std::string text = buffer();
  std::vector<LogRecord> records;
  std::string_view rest(text);
  while (!rest.empty()) {
    int level = default_level;
    if (level_prefix(rest, level)) rest.remove_prefix(3);
    const auto newline = rest.find('\n');
    const bool complete = newline != std::string_view::npos;
    records.push_back({level, std::string(rest.substr(0, newline)), complete});
    rest.remove_prefix(complete ? newline + 1 : rest.size());
  }
  return records;
}

std::string KernelLog::dmesg() const {
  std::string out;
  for (const auto &record : records()) {
    out += record.text;
    if (record.complete) out += '\n';
  }
  return out;
}

void KernelLog::clear() {
  // What is cleared is the count that a read gives; an open line stays open,
  // so that what continues it does not start a new one.
  std::lock_guard guard(lock_);
  logged_ = 0;
}

}  // namespace hostkernel

extern "C" int printk(const char *fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above
  const int len = std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (len < 0) return 0;
  const auto n = std::min(static_cast<std::size_t>(len), sizeof(text) - 1);
  hostkernel::Kernel::running().log().append(std::string_view(text, n));
  return static_cast<int>(n);
}
