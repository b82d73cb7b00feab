// kernel/module.c: loading and unloading modules (sys_init_module,
// sys_delete_module), their holds (try_module_get, module_put).
#include "hostkernel/modules.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory_resource>
#include <optional>

#include "allocations.hpp"
#include "hostkernel/kernel.hpp"
#include "hostkernel/module_record.h"
#include "kapi/kernel.h"
#include "module_debug.hpp"
#include "module_image.hpp"
#include "module_layout.hpp"
#include "params.hpp"
#include "sysfs.hpp"
#include "vfs.hpp"

namespace hostkernel {

struct ModuleLoader::Loaded {
  std::string name;
  ModuleLayout layout;
  std::unique_ptr<DebugRegistration> debug;
  struct module *record = nullptr;
  std::string args;  // the load-time settings, which parameters may point into
  std::atomic<int> refcount{0};
  std::atomic<ModuleState> state{ModuleState::coming};
  std::vector<std::shared_ptr<inode>> attributes;  // its files under /sys/module
};

namespace {

std::string sysfs_directory(std::string_view name) { return "/sys/module/" + std::string(name); }

bool gpl_compatible(std::string_view license) {
  for (std::string_view compatible : {"GPL", "GPL v2", "GPL and additional rights", "Dual BSD/GPL",
                                      "Dual MIT/GPL", "Dual MPL/GPL"})
    if (license == compatible) return true;
  return false;
}

// A module file's bytes, as insmod hands them over, in pages of their own:
// a load leaves the kernel's heap as it found it.
class ModuleFile {
 public:
  ModuleFile() = default;
  ~ModuleFile() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }
  ModuleFile(const ModuleFile &) = delete;
  ModuleFile &operator=(const ModuleFile &) = delete;

  // 0, -ENOENT or -ENOMEM (more than 2.6.18 takes from insmod, 64 MiB).
  // A file that cannot be read (a directory) is as an empty one.
  int read(const std::filesystem::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -ENOENT;
    struct stat st {};
    std::size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? st.st_size : 0;
    int err = 0;
    for (;;) {
      if (want > max_size) {
        err = -ENOMEM;
        break;
      }
      if (want > capacity_ && (err = grow(want)) != 0) break;
      const ssize_t n = ::read(fd, data_ + size_, capacity_ - size_);
      if (n <= 0) break;
      size_ += static_cast<std::size_t>(n);
      if (size_ == capacity_) want = capacity_ * 2;
    }
    ::close(fd);
    return err;
  }

  [[nodiscard]] std::span<const unsigned char> bytes() const { return {data_, size_}; }

 private:
  static constexpr std::size_t max_size = 64 << 20;

  int grow(std::size_t want) {
    const std::size_t capacity = std::max<std::size_t>((want + 4095) & ~std::size_t{4095}, 65536);
    void *memory = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) return -ENOMEM;
    data_ = static_cast<unsigned char *>(memory);
    capacity_ = capacity;
    return 0;
  }

  unsigned char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Scratch memory for one load's tables, off the heap and freed whole.
class LoadScratch {
 public:
  LoadScratch()
      : memory_(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
    if (memory_ == MAP_FAILED)
      arena_.emplace();
    else
      arena_.emplace(memory_, size);
  }
  ~LoadScratch() {
    arena_.reset();
    if (memory_ != MAP_FAILED) munmap(memory_, size);
  }
  LoadScratch(const LoadScratch &) = delete;
  LoadScratch &operator=(const LoadScratch &) = delete;

  std::pmr::memory_resource *resource() { return &*arena_; }

 private:
  static constexpr std::size_t size = 16 << 20;  // only what is used is touched
  void *memory_;
  std::optional<std::pmr::monotonic_buffer_resource> arena_;
};

void run_all(const std::vector<void (*)()> &calls) {
  for (const auto call : calls) call();
}

}  // namespace

const char *running_module_name() {
  const struct module *record = ModuleCall::current();
  return record != nullptr ? record->name : nullptr;
}

std::optional<std::string> ModuleInfo::get(std::string_view tag) const {
  for (const auto &[key, value] : entries)
    if (key == tag) return value;
  return std::nullopt;
}

std::optional<ModuleInfo> read_modinfo(const std::filesystem::path &file) {
  ModuleFile bytes;
  LoadScratch scratch;
  ModuleImage image(scratch.resource());
  if (bytes.read(file) != 0 || read_module_image(bytes.bytes(), image, true) != 0 ||
      image.modinfo_entries.empty())
    return std::nullopt;
  ModuleInfo info;
  for (std::string_view entry : image.modinfo_entries) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    info.entries.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return info;
}

ModuleLoader::ModuleLoader(Kernel &kernel) : kernel_(kernel) {}

ModuleLoader::~ModuleLoader() {
  std::unique_lock guard(lock_);
  while (!modules_.empty()) {
    auto it = modules_.begin();
    if (it->second->refcount.load() != 0) {
      std::fprintf(stderr, "hostkernel: halting with %s still in use\n", it->first.c_str());
      for (const auto &node : it->second->attributes) detach_attribute(*node);
      modules_.erase(it);
      continue;
    }
    unload_locked(it, guard);
  }
}

int ModuleLoader::load(const std::filesystem::path &file, std::string_view args) {
  ModuleFile bytes;
  if (const int err = bytes.read(file); err != 0) return err;
  LoadScratch scratch;
  ModuleImage image(scratch.resource());
  if (const int err = read_module_image(bytes.bytes(), image); err != 0) return err;
  const std::string &name = image.name;
  if (const auto magic = image.modinfo_value("vermagic"); !magic) {
    printk(KERN_WARNING "%s: no version magic, tainting kernel.\n", name.c_str());
  } else if (*magic != Kernel::vermagic) {
    printk(KERN_ERR "%s: version magic '%.*s' should be '%.*s'\n", name.c_str(),
           static_cast<int>(magic->size()), magic->data(),
           static_cast<int>(Kernel::vermagic.size()), Kernel::vermagic.data());
    return -ENOEXEC;
  }

  std::unique_lock guard(lock_);
  if (modules_.contains(name)) return -EEXIST;
  // A license that is not the GPL's or compatible with it taints the kernel,
  // which the log says once.
  const std::string license(image.modinfo_value("license").value_or("unspecified"));
  if (!gpl_compatible(license) && !proprietary_taint_) {
    printk(KERN_WARNING "%s: module license '%s' taints kernel.\n", name.c_str(), license.c_str());
    proprietary_taint_ = true;
  }
  auto loaded = std::make_unique<Loaded>();
  ModuleLayout &layout = loaded->layout;
  if (const int err = layout.lay_out(image); err != 0) return err;
  loaded->name = name;
  loaded->record = layout.record;
  loaded->args = args;
  // Registered before any of its code runs, so that a debugger can stop in
  // its init routine.
  loaded->debug = std::make_unique<DebugRegistration>(layout.debug_image);
  run_all(layout.constructors);

  // A setting for no parameter, or a value its parameter refuses, fails the
  // load; parse_args has logged which.
  if (const int err = parse_args(name.c_str(), loaded->args.data(), layout.params,
                                 static_cast<unsigned int>(layout.param_count));
      err != 0) {
    run_all(layout.destructors);
    return err;
  }

  // The module's directory: a file per parameter that has permissions, then
  // the files of its metadata and its reference count.  Each open of them
  // holds the module.
  const std::string directory = sysfs_directory(name);
  kernel_.vfs().make_directories(directory);
  const auto add_attribute = [&](const std::string &dir, const char *file_name,
                                 std::shared_ptr<inode> node) {
    loaded->attributes.push_back(node);
    kernel_.vfs().add(dir, file_name, std::move(node));
  };
  bool has_parameter_files = false;
  for (std::size_t i = 0; i < layout.param_count; ++i) {
    kernel_param *param = &layout.params[i];
    if (param->perm == 0) continue;
    if (!has_parameter_files) kernel_.vfs().make_directories(directory + "/parameters");
    has_parameter_files = true;
    add_attribute(directory + "/parameters", param->name,
                  make_parameter_inode(param, loaded->record));
  }
  for (const char *tag : {"version", "srcversion"}) {
    if (const auto value = image.modinfo_value(tag))
      add_attribute(directory, tag, make_text_inode(std::string(*value), loaded->record));
  }
  add_attribute(directory, "refcnt", make_refcount_inode(&loaded->refcount, loaded->record));
  // Where each loaded section of the image is, as 2.6.18's add_sect_attrs
  // shows them (names cut to MODULE_SECT_NAME_LEN).
  kernel_.vfs().make_directories(directory + "/sections");
  for (const auto &[section, address] : layout.sections) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx\n", static_cast<unsigned long>(address));
    add_attribute(directory + "/sections", section.substr(0, 31).c_str(),
                  make_text_inode(text, loaded->record));
  }

  // The loader holds the module while its init routine runs, and lets go of
  // its lock meanwhile, as 2.6.18 does: the routine may use any service, and
  // the module is listed as loading.
  Loaded &module = *loaded;
  module.refcount.store(1);
  modules_.emplace(name, std::move(loaded));
  int result = 0;
  if (module.record->init != nullptr) {
    guard.unlock();
    {
      const ModuleCall call(module.record);
      result = module.record->init();
    }
    guard.lock();
  }
  module.refcount.fetch_sub(1);
  released_.notify_all();
  if (result < 0) {
    module.state = ModuleState::going;
    remove_files(module);
    report_leaks(module);
    run_all(module.layout.destructors);
    modules_.erase(name);
    return result;
  }
  module.layout.free_init();
  module.state = ModuleState::live;
  return 0;
}

int ModuleLoader::unload(std::string_view name, int flags) {
  const int started = start_unload(name, flags);
  if (started != unload_waits) return started;
  std::unique_lock guard(lock_);
  const auto it = modules_.find(name);
  if (it == modules_.end()) return -ENOENT;
  Loaded &module = *it->second;
  released_.wait(guard, [&module] { return module.refcount.load() == 0; });
  return unload_locked(it, guard);
}

int ModuleLoader::start_unload(std::string_view name, int flags) {
  std::unique_lock guard(lock_);
  const auto it = modules_.find(name);
  if (it == modules_.end()) return -ENOENT;
  Loaded &module = *it->second;
  if (module.state != ModuleState::live) return -EBUSY;
  // A module that can be loaded but has no unload routine stays.
  if (module.record->init != nullptr && module.record->exit == nullptr) return -EBUSY;
  // Asked not to wait, a referenced module is refused at once.  Otherwise it
  // is going from now on, so that no new reference can be taken, and the
  // unload waits until the last one is dropped.
  if ((flags & O_NONBLOCK) != 0 && module.refcount.load() != 0) return -EWOULDBLOCK;
  module.state = ModuleState::going;
  if (module.refcount.load() != 0) return unload_waits;
  return unload_locked(it, guard);
}

int ModuleLoader::finish_unload(std::string_view name) {
  std::unique_lock guard(lock_);
  const auto it = modules_.find(name);
  if (it == modules_.end()) return -ENOENT;
  if (it->second->refcount.load() != 0) return unload_waits;
  return unload_locked(it, guard);
}

int ModuleLoader::unload_locked(decltype(modules_)::iterator it,
                                std::unique_lock<std::shared_mutex> &guard) {
  Loaded &module = *it->second;
  module.state = ModuleState::going;
  // The exit routine runs without the loader's lock, as 2.6.18 runs it.
  if (module.record->exit != nullptr) {
    guard.unlock();
    {
      const ModuleCall call(module.record);
      module.record->exit();
    }
    guard.lock();
  }
  remove_files(module);
  report_leaks(module);
  run_all(module.layout.destructors);
  modules_.erase(it);
  return 0;
}

void ModuleLoader::remove_files(Loaded &module) {
  kernel_.vfs().remove(sysfs_directory(module.name));
  // A file of the directory that is still open must not reach the module
  // any more: on 2.6.18 it would (its show routines read the freed module).
  // No open can be left when the module goes, since each holds it, but
  // should one be, its reads fail cleanly.
  for (const auto &node : module.attributes) detach_attribute(*node);
}

void ModuleLoader::report_leaks(const Loaded &module) {
  const auto [count, bytes] = kernel_.allocations().release_charges(module.record);
  if (count != 0)
    printk(KERN_ERR "hostkernel: %s: %zu allocations (%zu bytes) for its files never freed\n",
           module.name.c_str(), count, bytes);
}

std::vector<ModuleStatus> ModuleLoader::list() const {
  const std::shared_lock guard(lock_);
  std::vector<ModuleStatus> out;
  for (const auto &[name, module] : modules_)
    out.push_back({name, module->layout.core_size(), module->refcount.load(), module->state.load(),
                   module->layout.core(),
                   module->record->init != nullptr && module->record->exit == nullptr});
  return out;
}

bool ModuleLoader::loaded(std::string_view name) const {
  const std::shared_lock guard(lock_);
  return modules_.contains(name);
}

struct module *ModuleLoader::owner_of(const void *address) const {
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  const std::shared_lock guard(lock_);
  for (const auto &[name, module] : modules_)
    if (module->layout.contains(addr)) return module->record;
  return nullptr;
}

bool ModuleLoader::try_get(struct module *record) {
  if (record == nullptr) return true;
  const std::shared_lock guard(lock_);
  for (auto &[name, module] : modules_) {
    if (module->record != record) continue;
    if (module->state == ModuleState::going) return false;
    module->refcount.fetch_add(1);
    return true;
  }
  return false;
}

void ModuleLoader::put(struct module *record) {
  if (record == nullptr) return;
  const std::shared_lock guard(lock_);
  for (auto &[name, module] : modules_)
    if (module->record == record) module->refcount.fetch_sub(1);
  released_.notify_all();
}

}  // namespace hostkernel
