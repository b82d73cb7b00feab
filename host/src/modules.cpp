// kernel/module.c: loading and unloading modules (sys_init_module,
// sys_delete_module), their holds (try_module_get, module_put).
#include "hostkernel/modules.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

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
  int image_fd = -1;  // the copy that is mapped, where the file needed one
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

void close_image(void *handle, const std::filesystem::path &path, int image_fd) {
  dlclose(handle);
  // A module that stayed mapped would keep its old data for the next load.
  if (void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
    dlclose(still);
    std::fprintf(stderr, "hostkernel: %s stays mapped after unload\n", path.c_str());
  }
  if (image_fd >= 0) ::close(image_fd);
}

// 2.6.18 leaves a weak undefined symbol that the kernel does not export 0
// (simplify_symbols).  The dynamic linker would bind it to whatever the
// loading program has under that name, its C library's calls included: in a
// copy of the image, each such symbol becomes an absolute 0 that binds in
// the module itself.  The copy's descriptor, or -errno.
int image_without_foreign_symbols(const std::filesystem::path &file,
                                  const std::vector<std::uint64_t> &offsets) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -errno;
  struct stat st {};
  const int out = ::fstat(in, &st) == 0 ? ::memfd_create("module", MFD_CLOEXEC) : -1;
  if (out < 0) {
    ::close(in);
    return -ENOMEM;
  }
  off_t copied = 0;
  while (copied < st.st_size)
    if (::sendfile(out, in, &copied, static_cast<std::size_t>(st.st_size - copied)) <= 0) break;
  ::close(in);
  bool patched = copied == st.st_size;
  for (const std::uint64_t offset : offsets) {
    if (!patched) break;
    ElfW(Sym) sym{};
    const auto at = static_cast<off_t>(offset);
    patched = ::pread(out, &sym, sizeof sym, at) == static_cast<ssize_t>(sizeof sym);
    if (!patched) break;
    sym.st_info = ELF64_ST_INFO(STB_LOCAL, ELF64_ST_TYPE(sym.st_info));
    sym.st_other = STV_HIDDEN;
    sym.st_shndx = SHN_ABS;
    sym.st_value = 0;
    patched = ::pwrite(out, &sym, sizeof sym, at) == static_cast<ssize_t>(sizeof sym);
  }
  if (!patched) {
    ::close(out);
    return -ENOEXEC;
  }
  return out;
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

  std::vector<std::uint64_t> foreign;
  for (const auto &weak : image.weak_undefined)
    if (!is_exported(weak.name)) foreign.push_back(weak.offset);
  std::filesystem::path mapped = file;
  int image_fd = -1;
  if (!foreign.empty()) {
    image_fd = image_without_foreign_symbols(file, foreign);
    if (image_fd < 0) return image_fd;
    mapped = "/proc/self/fd/" + std::to_string(image_fd);
  }
  void *handle = dlopen(mapped.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "hostkernel: %s\n", dlerror());
    if (image_fd >= 0) ::close(image_fd);
    return -ENOEXEC;
  }
  link_map *map = nullptr;
  dlinfo(handle, RTLD_DI_LINKMAP, &map);

  auto loaded = std::make_unique<Loaded>();
  loaded->name = name;
  loaded->path = mapped;
  loaded->image_fd = image_fd;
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
    close_image(handle, mapped, image_fd);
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
  // Where each loaded section of the image is, as 2.6.18's add_sect_attrs
  // shows them (names cut to MODULE_SECT_NAME_LEN).
  kernel_.vfs().make_directories(directory + "/sections");
  for (const auto &[section, address] : image.loaded_sections) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx\n", static_cast<unsigned long>(map->l_addr + address));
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
    close_image(handle, mapped, image_fd);
    modules_.erase(name);
    return result;
  }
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
  close_image(module.handle, module.path, module.image_fd);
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
