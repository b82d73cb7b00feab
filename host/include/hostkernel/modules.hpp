// The module loader: loads module files into the host kernel, as the board
// kernel's loader does, and unloads them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct module;

namespace hostkernel {

class Kernel;

// The declared metadata of a module file (its .modinfo entries), in order.
struct ModuleInfo {
  std::vector<std::pair<std::string, std::string>> entries;

  // The first value of a tag, as modinfo -F shows it.
  [[nodiscard]] std::optional<std::string> get(std::string_view tag) const;
};

// Reads a module file's metadata without loading it.  Null on a file that is
// not a module.
std::optional<ModuleInfo> read_modinfo(const std::filesystem::path &file);

enum class ModuleState { live, coming, going };

// The name of the module whose code runs on this thread (its load or unload
// routine, one of its file operations), or null.  Reads a thread's own
// record only: fit for a handler of the signal that a fault in it raises.
const char *running_module_name();

struct ModuleStatus {
  std::string name;
  std::size_t size;
  int refcount;
  ModuleState state;
  std::uintptr_t address;
  bool permanent;  // it has a load routine but no unload routine: it stays
};

class ModuleLoader {
 public:
  explicit ModuleLoader(Kernel &kernel);
  ~ModuleLoader();
  ModuleLoader(const ModuleLoader &) = delete;
  ModuleLoader &operator=(const ModuleLoader &) = delete;

  // Loads a module with load-time settings ("mask=0 ..."): 0 or a negative
  // error number.  Nothing is left behind by a load that fails.
  int load(const std::filesystem::path &file, std::string_view args);
  // Unloads a module.  While it is referenced, the unload is refused with
  // -EAGAIN when flags has O_NONBLOCK; without it, the module goes (no new
  // reference can be taken) and the call waits for the last one to be dropped.
  int unload(std::string_view name, int flags);
  // The same in two steps, for a caller that must not block: start_unload
  // returns unload_waits where unload would wait (the module is going), and
  // finish_unload, called again after references are dropped, unloads it
  // once the last one is gone (unload_waits until then).
  static constexpr int unload_waits = 1;
  int start_unload(std::string_view name, int flags);
  int finish_unload(std::string_view name);
  [[nodiscard]] std::vector<ModuleStatus> list() const;
  [[nodiscard]] bool loaded(std::string_view name) const;

  // References from kernel objects (open files) to the module whose record
  // this is; a null record is the kernel itself and always succeeds.  As
  // 2.6.18's try_module_get and module_put, they take no lock that another
  // reference waits for: only a load or an unload changing the list or a
  // module's state holds them off.
  bool try_get(struct module *record);
  void put(struct module *record);
  // The record of the loaded module whose image holds an address: the module
  // that a table of operations belongs to.  Null for the kernel's own.
  struct module *owner_of(const void *address) const;

  struct Loaded;

 private:
  int unload_locked(std::map<std::string, std::unique_ptr<Loaded>, std::less<>>::iterator it,
                    std::unique_lock<std::shared_mutex> &guard);
  void remove_files(Loaded &module);
  void report_leaks(const Loaded &module);

  Kernel &kernel_;
  // The list and the modules' states (2.6.18's module_mutex, with the
  // stop_machine that makes a state change exclusive of references): held
  // shared by references and lookups.
  mutable std::shared_mutex lock_;
  std::condition_variable_any released_;  // a reference was dropped
  bool proprietary_taint_ = false;        // a module without a GPL-compatible license was loaded
  std::map<std::string, std::unique_ptr<Loaded>, std::less<>> modules_;
};

}  // namespace hostkernel
