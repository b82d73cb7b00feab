#include "hostkernel/modules.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "allocations.hpp"
#include "hostkernel/exports.hpp"
#include "hostkernel/kernel.hpp"
#include "hostkernel/module_record.h"
#include "kapi/kernel.h"
#include "module_image.hpp"
#include "params.hpp"
#include "sysfs.hpp"
#include "vfs.hpp"

namespace hostkernel {

struct ModuleLoader::Loaded {
  std::string name;
  std::filesystem::path path;
  void *handle = nullptr;
  struct module *record = nullptr;
  kernel_param *params = nullptr;
  std::size_t param_count = 0;
  std::size_t size = 0;
  std::uintptr_t base = 0;
  std::string args;  // the load-time settings, which parameters may point into
  std::atomic<int> refcount{0};
  std::atomic<ModuleState> state{ModuleState::coming};
  std::vector<std::shared_ptr<inode>> attributes;  // its files under /sys/module
};

namespace {

std::string sysfs_directory(std::string_view name) { return "/sys/module/" + std::string(name); }

std::optional<std::string_view> modinfo_value(const ModuleImage &image, std::string_view tag) {
  for (std::string_view entry : image.modinfo)
    if (entry.size() > tag.size() && entry.starts_with(tag) && entry[tag.size()] == '=')
      return entry.substr(tag.size() + 1);
  return std::nullopt;
}

bool gpl_compatible(std::string_view license) {
  for (std::string_view compatible : {"GPL", "GPL v2", "GPL and additional rights", "Dual BSD/GPL",
                                      "Dual MIT/GPL", "Dual MPL/GPL"})
    if (license == compatible) return true;
  return false;
}

void close_image(void *handle, const std::filesystem::path &path) {
  dlclose(handle);
  // A module that stayed mapped would keep its old data for the next load.
  if (void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
    dlclose(still);
    std::fprintf(stderr, "hostkernel: %s stays mapped after unload\n", path.c_str());
  }
}

}  // namespace

std::optional<std::string> ModuleInfo::get(std::string_view tag) const {
  for (const auto &[key, value] : entries)
    if (key == tag) return value;
  return std::nullopt;
}

std::optional<ModuleInfo> read_modinfo(const std::filesystem::path &file) {
  ModuleImage image;
  if (read_module_image(file, image) == -ENOENT || image.modinfo.empty()) return std::nullopt;
  ModuleInfo info;
  for (std::string_view entry : image.modinfo) {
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
  ModuleImage image;
  if (const int err = read_module_image(file, image); err != 0) return err;
  if (!image.native) return -ENOEXEC;
  if (!image.has_record) {
    printk(KERN_WARNING "No module found in object\n");
    return -ENOEXEC;
  }
  const std::string &name = image.name;
  if (const auto magic = modinfo_value(image, "vermagic"); !magic) {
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
  const std::string license(modinfo_value(image, "license").value_or("unspecified"));
  if (!gpl_compatible(license) && !proprietary_taint_) {
    printk(KERN_WARNING "%s: module license '%s' taints kernel.\n", name.c_str(), license.c_str());
    proprietary_taint_ = true;
  }
  bool unknown = false;
  for (const auto &symbol : image.undefined) {
    if (symbol == "__this_module" || is_exported(symbol)) continue;
    printk(KERN_WARNING "%s: Unknown symbol %s\n", name.c_str(), symbol.c_str());
    unknown = true;
  }
  if (unknown) return -ENOENT;

  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "hostkernel: %s\n", dlerror());
    return -ENOEXEC;
  }
  link_map *map = nullptr;
  dlinfo(handle, RTLD_DI_LINKMAP, &map);

  auto loaded = std::make_unique<Loaded>();
  loaded->name = name;
  loaded->path = file;
  loaded->handle = handle;
  loaded->base = map->l_addr;
  loaded->size = image.memory_size;
  loaded->record = reinterpret_cast<struct module *>(map->l_addr + image.record_address);
  loaded->params = reinterpret_cast<kernel_param *>(map->l_addr + image.params_address);
  loaded->param_count = image.params_size / sizeof(kernel_param);
  loaded->args = args;

  // A setting for no parameter, or a value its parameter refuses, fails the
  // load; parse_args has logged which.
  if (const int err = parse_args(name.c_str(), loaded->args.data(), loaded->params,
                                 static_cast<unsigned int>(loaded->param_count));
      err != 0) {
    close_image(handle, file);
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
  for (std::size_t i = 0; i < loaded->param_count; ++i) {
    kernel_param *param = &loaded->params[i];
    if (param->perm == 0) continue;
    if (!has_parameter_files) kernel_.vfs().make_directories(directory + "/parameters");
    has_parameter_files = true;
    add_attribute(directory + "/parameters", param->name,
                  make_parameter_inode(param, loaded->record));
  }
  for (const char *tag : {"version", "srcversion"}) {
    if (const auto value = modinfo_value(image, tag))
      add_attribute(directory, tag, make_text_inode(std::string(*value), loaded->record));
  }
  add_attribute(directory, "refcnt", make_refcount_inode(&loaded->refcount, loaded->record));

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
    close_image(handle, file);
    modules_.erase(name);
    return result;
  }
  module.state = ModuleState::live;
  return 0;
}

int ModuleLoader::unload(std::string_view name, int flags) {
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
  released_.wait(guard, [&module] { return module.refcount.load() == 0; });
  return unload_locked(it, guard);
}

int ModuleLoader::unload_locked(decltype(modules_)::iterator it,
                                std::unique_lock<std::mutex> &guard) {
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
  close_image(module.handle, module.path);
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
  std::lock_guard guard(lock_);
  std::vector<ModuleStatus> out;
  for (const auto &[name, module] : modules_)
    out.push_back({name, module->size, module->refcount.load(), module->state.load(), module->base,
                   module->record->init != nullptr && module->record->exit == nullptr});
  return out;
}

bool ModuleLoader::loaded(std::string_view name) const {
  std::lock_guard guard(lock_);
  return modules_.contains(name);
}

struct module *ModuleLoader::owner_of(const void *address) const {
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard guard(lock_);
  for (const auto &[name, module] : modules_)
    if (addr >= module->base && addr - module->base < module->size) return module->record;
  return nullptr;
}

bool ModuleLoader::try_get(struct module *record) {
  if (record == nullptr) return true;
  std::lock_guard guard(lock_);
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
  std::lock_guard guard(lock_);
  for (auto &[name, module] : modules_)
    if (module->record == record) module->refcount.fetch_sub(1);
  released_.notify_all();
}

}  // namespace hostkernel
