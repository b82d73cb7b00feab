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

void KernelLog::append(std::string_view text) {
  std::lock_guard guard(lock_);
  while (!text.empty()) {
    if (records_.empty() || records_.back().complete) {
      int level = default_level;
      if (level_prefix(text, level)) text.remove_prefix(3);
      records_.push_back({level, {}, false});
    }
    const auto newline = text.find('\n');
    auto &line = records_.back();
    line.text.append(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    line.complete = true;
    text.remove_prefix(newline + 1);
  }
}

std::vector<LogRecord> KernelLog::records() const {
  std::lock_guard guard(lock_);
  return records_;
}

std::string KernelLog::dmesg() const {
  std::lock_guard guard(lock_);
  std::string out;
  for (const auto &record : records_) {
    out += record.text;
    if (record.complete) out += '\n';
  }
  return out;
}

std::string KernelLog::buffer() const {
  std::lock_guard guard(lock_);
  std::string out;
  for (const auto &record : records_) {
    out += '<';
    out += static_cast<char>('0' + record.level);
    out += '>';
    out += record.text;
    if (record.complete) out += '\n';
  }
  return out;
}

void KernelLog::clear() {
  std::lock_guard guard(lock_);
  // An open line stays open: what continues it must not start a new one.
  if (!records_.empty() && !records_.back().complete) {
    auto open = std::move(records_.back());
    records_.clear();
    open.text.clear();
    records_.push_back(std::move(open));
    return;
  }
  records_.clear();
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
