// kernel/params.c: module parameters as the board's 2.6.18 parses and
// converts them.
#include "params.hpp"

#include <cerrno>
#include <cstdio>

namespace hostkernel {
namespace {

char dash_to_underscore(char c) { return c == '-' ? '_' : c; }

// A setting's name matches a parameter's with '-' in it taken as '_'.
bool parameter_equal(const char *input, const char *name) {
  for (unsigned int i = 0; dash_to_underscore(input[i]) == name[i]; i++)
    if (input[i] == '\0') return true;
  return false;
}

int parse_one(char *param, const char *val, struct kernel_param *params, unsigned int num) {
  for (unsigned int i = 0; i < num; i++)
    if (parameter_equal(param, params[i].name)) return params[i].set(val, &params[i]);
  return -ENOENT;
}

// Cuts the next setting off args: its name, and its value after the first
// '=' (null without one; a '=' that starts the setting does not count).
// Quotes may hold blanks; they are taken off a value, and off a whole
// quoted setting.  Returns where the next setting starts.
char *next_arg(char *args, char **param, char **val) {
  unsigned int i = 0;
  unsigned int equals = 0;
  bool in_quote = false;
  bool quoted = false;
  if (*args == '"') {
    args++;
    in_quote = true;
    quoted = true;
  }
  for (i = 0; args[i] != '\0'; i++) {
    if (args[i] == ' ' && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }
  *param = args;
  if (equals == 0) {
    *val = nullptr;
  } else {
    args[equals] = '\0';
    *val = args + equals + 1;
    if (**val == '"') {
      (*val)++;
      if (args[i - 1] == '"') args[i - 1] = '\0';
    }
    if (quoted && args[i - 1] == '"') args[i - 1] = '\0';
  }
  char *next = args + i;
  if (args[i] != '\0') {
    args[i] = '\0';
    next = args + i + 1;
  }
  while (*next == ' ') next++;
  return next;
}

}  // namespace

int parse_args(const char *name, char *args, struct kernel_param *params, unsigned int num) {
  while (*args == ' ') args++;
  while (*args != '\0') {
    char *param = nullptr;
    char *val = nullptr;
    args = next_arg(args, &param, &val);
    switch (const int ret = parse_one(param, val, params, num); ret) {
      case 0:
        break;
      case -ENOENT:
        printk(KERN_ERR "%s: Unknown parameter `%s'\n", name, param);
        return ret;
      case -ENOSPC:
        printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", name, val ? val : "", param);
        return ret;
      default:
        printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name, val ? val : "", param);
        return ret;
    }
  }
  return 0;
}

}  // namespace hostkernel

extern "C" {

// An int takes what simple_strtol makes of the text, as long as it found a
// digit (or a lone '-'): anything after the number is ignored, and since the
// board's long is as wide as its int, a number beyond the int's range wraps
// instead of being refused.
int param_set_int(const char *val, struct kernel_param *kp) {
  if (val == nullptr) return -EINVAL;
  char *endp = nullptr;
  const long l = simple_strtol(val, &endp, 0);
  if (endp == val || static_cast<int>(l) != l) return -EINVAL;
  __atomic_store_n(static_cast<int *>(kp->arg), static_cast<int>(l), __ATOMIC_RELAXED);
  return 0;
}

int param_get_int(char *buffer, struct kernel_param *kp) {
  return std::sprintf(buffer, "%i", __atomic_load_n(static_cast<int *>(kp->arg), __ATOMIC_RELAXED));
}

}  // extern "C"
