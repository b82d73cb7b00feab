// kernel/module.c (load_module): what the loader reads from a module file's
// sections before it runs it, the .modinfo tags and the undefined symbols.
#include "module_image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hostkernel {
namespace {

#if defined(__x86_64__)
constexpr int native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int native_machine = EM_AARCH64;
#else
#error "the host kernel runs on x86_64 and aarch64"
#endif

constexpr std::string_view record_section = ".gnu.linkonce.this_module";

class ElfFile {
 public:
  explicit ElfFile(const std::filesystem::path &path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) return;
    elf_version(EV_CURRENT);
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
  }
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
  }
  ElfFile(const ElfFile &) = delete;
  ElfFile &operator=(const ElfFile &) = delete;

  [[nodiscard]] bool opened() const { return fd_ >= 0; }
  [[nodiscard]] Elf *elf() const { return elf_; }

 private:
  int fd_;
  Elf *elf_ = nullptr;
};

std::string_view section_bytes(Elf_Scn *scn) {
  Elf_Data *data = elf_getdata(scn, nullptr);
  if (data == nullptr || data->d_buf == nullptr) return {};
  return {static_cast<const char *>(data->d_buf), data->d_size};
}

void read_modinfo_entries(std::string_view bytes, std::vector<std::string> &entries) {
  while (!bytes.empty()) {
    const auto end = std::min(bytes.find('\0'), bytes.size());
    if (end != 0) entries.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
}

void read_undefined_symbols(Elf *elf, Elf_Scn *scn, const GElf_Shdr &shdr, ModuleImage &image) {
  Elf_Data *data = elf_getdata(scn, nullptr);
  if (data == nullptr || shdr.sh_entsize == 0) return;
  const auto count = shdr.sh_size / shdr.sh_entsize;
  for (std::size_t i = 1; i < count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
    if (sym.st_shndx != SHN_UNDEF) continue;
    const char *name = elf_strptr(elf, shdr.sh_link, sym.st_name);
    if (name == nullptr || *name == '\0') continue;
    if (GELF_ST_BIND(sym.st_info) == STB_WEAK)
      image.weak_undefined.push_back({name, shdr.sh_offset + i * shdr.sh_entsize});
    else
      image.undefined.emplace_back(name);
  }
}

}  // namespace

int read_module_image(const std::filesystem::path &file, ModuleImage &image) {
  ElfFile elf_file(file);
  if (!elf_file.opened()) return -ENOENT;
  Elf *elf = elf_file.elf();
  GElf_Ehdr ehdr;
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &ehdr) == nullptr)
    return -ENOEXEC;
  image.native = ehdr.e_machine == native_machine && ehdr.e_type == ET_DYN;

  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return -ENOEXEC;
  for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char *raw_name = elf_strptr(elf, shstrndx, shdr.sh_name);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    if ((shdr.sh_flags & SHF_ALLOC) != 0)
      image.loaded_sections.emplace_back(std::string(name), shdr.sh_addr);
    if (name == ".modinfo") {
      read_modinfo_entries(section_bytes(scn), image.modinfo);
    } else if (name == record_section) {
      image.has_record = true;
      image.record_address = shdr.sh_addr;
      const auto bytes = section_bytes(scn);
      image.name.assign(bytes.data(), strnlen(bytes.data(), bytes.size()));
    } else if (name == "__param") {
      image.params_address = shdr.sh_addr;
      image.params_size = shdr.sh_size;
    } else if (shdr.sh_type == SHT_DYNSYM) {
      read_undefined_symbols(elf, scn, shdr, image);
    }
  }

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf, &phnum) == 0) {
    for (std::size_t i = 0; i < phnum; ++i) {
      GElf_Phdr phdr;
      if (gelf_getphdr(elf, static_cast<int>(i), &phdr) != nullptr && phdr.p_type == PT_LOAD)
        image.memory_size = std::max(image.memory_size, phdr.p_vaddr + phdr.p_memsz);
    }
  }
  return 0;
}

}  // namespace hostkernel
