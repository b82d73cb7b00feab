#include "hostkernel/modules.hpp"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "hostkernel/exports.hpp"
#include "hostkernel/kernel.hpp"
#include "hostkernel/module_record.h"
#include "kapi/kernel.h"
#include "module_image.hpp"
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
  std::atomic<int> refcount{0};
  std::atomic<ModuleState> state{ModuleState::coming};
};

namespace {

std::string sysfs_directory(std::string_view name) { return "/sys/module/" + std::string(name); }

// Parameter names match with '-' and '_' taken as the same.
bool same_parameter(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '-' ? '_' : a[i];
    const char y = b[i] == '-' ? '_' : b[i];
    if (x != y) return false;
  }
  return true;
}

// Splits "a=1 b="x y" c" into its settings; a setting without '=' has no
// value at all.
struct Setting {
  std::string name;
  std::string value;
  bool has_value;
};

std::vector<Setting> split_settings(std::string_view args) {
  std::vector<Setting> settings;
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && args[i] == ' ') i++;
    if (i == args.size()) break;
    Setting setting{{}, {}, false};
    bool quoted = false;
    std::string *target = &setting.name;
    for (; i < args.size() && (quoted || args[i] != ' '); ++i) {
      if (args[i] == '"') {
        quoted = !quoted;
      } else if (args[i] == '=' && !setting.has_value) {
        setting.has_value = true;
        target = &setting.value;
      } else {
        target->push_back(args[i]);
      }
    }
    settings.push_back(std::move(setting));
  }
  return settings;
}

int apply_settings(const std::string &module, std::string_view args, kernel_param *params,
                   std::size_t count) {
  for (const auto &setting : split_settings(args)) {
    kernel_param *param = nullptr;
    for (std::size_t i = 0; i < count && param == nullptr; ++i)
      if (same_parameter(params[i].name, setting.name)) param = &params[i];
    if (param == nullptr) {
      printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", module.c_str(),
             setting.name.c_str());
      continue;
    }
    const int err = param->set(setting.has_value ? setting.value.c_str() : nullptr, param);
    if (err != 0) {
      printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", module.c_str(),
             setting.value.c_str(), setting.name.c_str());
      return err;
    }
  }
  return 0;
}

std::optional<std::string_view> modinfo_value(const ModuleImage &image, std::string_view tag) {
  for (std::string_view entry : image.modinfo)
    if (entry.size() > tag.size() && entry.starts_with(tag) && entry[tag.size()] == '=')
      return entry.substr(tag.size() + 1);
  return std::nullopt;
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
  std::lock_guard guard(lock_);
  while (!modules_.empty()) {
    auto it = modules_.begin();
    if (it->second->refcount.load() != 0) {
      std::fprintf(stderr, "hostkernel: halting with %s still in use\n", it->first.c_str());
      modules_.erase(it);
      continue;
    }
    unload_locked(it);
  }
}

int ModuleLoader::load(const std::filesystem::path &file, std::string_view args) {
  ModuleImage image;
  if (const int err = read_module_image(file, image); err != 0) return err;
  if (!image.native) return -ENOEXEC;
  const std::string &name = image.name;
  if (const auto magic = modinfo_value(image, "vermagic"); !magic) {
    printk(KERN_WARNING "%s: no version magic, tainting kernel.\n", name.c_str());
  } else if (*magic != Kernel::vermagic) {
    printk(KERN_ERR "%s: version magic '%.*s' should be '%.*s'\n", name.c_str(),
           static_cast<int>(magic->size()), magic->data(),
           static_cast<int>(Kernel::vermagic.size()), Kernel::vermagic.data());
    return -ENOEXEC;
  }

  std::lock_guard guard(lock_);
  if (modules_.contains(name)) return -EEXIST;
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

  if (const int err = apply_settings(name, args, loaded->params, loaded->param_count); err != 0) {
    close_image(handle, file);
    return err;
  }

  const std::string directory = sysfs_directory(name);
  kernel_.vfs().make_directories(directory + "/parameters");
  for (std::size_t i = 0; i < loaded->param_count; ++i) {
    kernel_param *param = &loaded->params[i];
    if ((param->perm & 0777) != 0)
      kernel_.vfs().add(directory + "/parameters", param->name,
                        make_parameter_inode(param, loaded->record));
  }
  kernel_.vfs().add(directory, "refcnt", make_refcount_inode(&loaded->refcount));

  Loaded &module = *loaded;
  modules_.emplace(name, std::move(loaded));
  if (module.record->init != nullptr) {
    const int result = module.record->init();
    if (result < 0) {
      module.state = ModuleState::going;
      kernel_.vfs().remove(directory);
      close_image(handle, file);
      modules_.erase(name);
      return result;
    }
  }
  module.state = ModuleState::live;
  return 0;
}

int ModuleLoader::unload(std::string_view name) {
  std::lock_guard guard(lock_);
  const auto it = modules_.find(name);
  if (it == modules_.end()) return -ENOENT;
  const Loaded &module = *it->second;
  if (module.state != ModuleState::live) return -EBUSY;
  // A module that can be loaded but has no unload routine stays.
  if (module.record->init != nullptr && module.record->exit == nullptr) return -EBUSY;
  if (module.refcount.load() != 0) return -EAGAIN;
  return unload_locked(it);
}

int ModuleLoader::unload_locked(decltype(modules_)::iterator it) {
  Loaded &module = *it->second;
  module.state = ModuleState::going;
  if (module.record->exit != nullptr) module.record->exit();
  kernel_.vfs().remove(sysfs_directory(module.name));
  close_image(module.handle, module.path);
  modules_.erase(it);
  return 0;
}

std::vector<ModuleStatus> ModuleLoader::list() const {
  std::lock_guard guard(lock_);
  std::vector<ModuleStatus> out;
  for (const auto &[name, module] : modules_)
    out.push_back(
        {name, module->size, module->refcount.load(), module->state.load(), module->base});
  return out;
}

bool ModuleLoader::loaded(std::string_view name) const {
  std::lock_guard guard(lock_);
  return modules_.contains(name);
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
}

}  // namespace hostkernel
