// kernel/module.c (load_module): the checks of a module file's headers,
// sections and symbol table before the loader lays it out, and its record,
// parameters and .modinfo tags.
#include "module_image.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include "hostkernel/module_record.h"
#include "kapi/kernel.h"

namespace hostkernel {
namespace {

#if !defined(__x86_64__)
#error "the host kernel's module loader relocates x86-64 code"
#endif

constexpr std::string_view record_section = ".gnu.linkonce.this_module";

// A refusal's reason, for the log (modinfo reads files quietly).
#define LOG(image, ...) ((image).quiet ? void() : void(printk(__VA_ARGS__)))

// An object of T at offset, copied out: the file's bytes need no alignment.
template <typename T>
T read_at(std::span<const unsigned char> file, std::uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

// Whether [offset, offset + size) lies in the file, without overflow.
bool in_file(std::span<const unsigned char> file, std::uint64_t offset, std::uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

bool is_string_table(const ModuleImage &image, unsigned int index) {
  const Elf64_Shdr &s = image.sections[index];
  return s.sh_type == SHT_STRTAB && s.sh_size != 0 && image.file[s.sh_offset + s.sh_size - 1] == 0;
}

int truncated(const ModuleImage &image) {
  LOG(image, KERN_ERR "Module len %lu truncated\n", static_cast<unsigned long>(image.file.size()));
  return -ENOEXEC;
}

int check_header(ModuleImage &image) {
  const auto file = image.file;
  if (file.size() < sizeof(Elf64_Ehdr)) {
    LOG(image, KERN_ERR "Invalid ELF header len %lu\n", static_cast<unsigned long>(file.size()));
    return -ENOEXEC;
  }
  image.header = read_at<Elf64_Ehdr>(file, 0);
  const Elf64_Ehdr &h = image.header;
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
    LOG(image, KERN_ERR "Invalid ELF header magic: != \\177ELF\n");
    return -ENOEXEC;
  }
  if (h.e_type != ET_REL) {
    LOG(image, KERN_ERR "Invalid ELF header type: %u != %u\n", h.e_type, ET_REL);
    return -ENOEXEC;
  }
  if (h.e_machine != EM_X86_64 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
      h.e_ident[EI_DATA] != ELFDATA2LSB) {
    LOG(image, KERN_ERR "Invalid architecture in ELF header: %u\n", h.e_machine);
    return -ENOEXEC;
  }
  if (h.e_shentsize != sizeof(Elf64_Shdr)) {
    LOG(image, KERN_ERR "Invalid ELF section header size\n");
    return -ENOEXEC;
  }
  if (!in_file(file, h.e_shoff, std::uint64_t{h.e_shnum} * sizeof(Elf64_Shdr)))
    return truncated(image);
  if (h.e_shstrndx == SHN_UNDEF || h.e_shstrndx >= h.e_shnum) {
    LOG(image, KERN_ERR "Invalid ELF section name index: %u\n", h.e_shstrndx);
    return -ENOEXEC;
  }
  return 0;
}

int check_sections(ModuleImage &image) {
  const auto file = image.file;
  const Elf64_Ehdr &h = image.header;
  for (unsigned int i = 0; i < h.e_shnum; ++i)
    image.sections.push_back(read_at<Elf64_Shdr>(file, h.e_shoff + i * sizeof(Elf64_Shdr)));
  image.sections[0] = Elf64_Shdr{};
  for (unsigned int i = 1; i < h.e_shnum; ++i) {
    const Elf64_Shdr &s = image.sections[i];
    if (s.sh_type != SHT_NOBITS && !in_file(file, s.sh_offset, s.sh_size)) return truncated(image);
  }
  if (!is_string_table(image, h.e_shstrndx)) {
    LOG(image, KERN_ERR "Invalid ELF section name table: not null terminated\n");
    return -ENOEXEC;
  }
  for (unsigned int i = 1; i < h.e_shnum; ++i) {
    const Elf64_Shdr &s = image.sections[i];
    if (s.sh_name >= image.sections[h.e_shstrndx].sh_size) {
      LOG(image, KERN_ERR "Invalid ELF section name in module (section %u type %u)\n", i,
          s.sh_type);
      return -ENOEXEC;
    }
    if (s.sh_type != SHT_SYMTAB) continue;
    if (image.symtab != 0) {
      LOG(image, KERN_ERR "Invalid ELF: multiple symbol tables\n");
      return -ENOEXEC;
    }
    if (s.sh_entsize != sizeof(Elf64_Sym) || s.sh_size % sizeof(Elf64_Sym) != 0 || s.sh_size == 0 ||
        s.sh_link == 0 || s.sh_link >= h.e_shnum || !is_string_table(image, s.sh_link)) {
      LOG(image, KERN_ERR "Invalid ELF symbol table (section %u)\n", i);
      return -ENOEXEC;
    }
    image.symtab = i;
    image.strtab = s.sh_link;
  }
  return 0;
}

// find_sec: a section that is loaded, by name.
unsigned int find_section(const ModuleImage &image, std::string_view name) {
  for (unsigned int i = 1; i < image.sections.size(); ++i)
    if ((image.sections[i].sh_flags & SHF_ALLOC) != 0 && image.section_name(i) == name) return i;
  return 0;
}

int read_record(ModuleImage &image) {
  image.record = find_section(image, record_section);
  if (image.record == 0) {
    LOG(image, KERN_WARNING "No module found in object\n");
    return -ENOEXEC;
  }
  const Elf64_Shdr &s = image.sections[image.record];
  if (s.sh_type != SHT_PROGBITS || s.sh_size != sizeof(struct module)) {
    LOG(image, KERN_ERR "Module record of %lu bytes, not %zu: not built for this kernel\n",
        static_cast<unsigned long>(image.contents(image.record).size()), sizeof(struct module));
    return -ENOEXEC;
  }
  const auto bytes = image.contents(image.record);
  const auto *name = reinterpret_cast<const char *>(bytes.data());
  const std::size_t length = strnlen(name, MODULE_NAME_LEN);
  image.name.assign(name, length);
  if (length == 0 || length == MODULE_NAME_LEN || image.name.find('/') != std::string::npos ||
      image.name == "." || image.name == "..") {
    LOG(image, KERN_ERR "Module name in object is not a name\n");
    return -ENOEXEC;
  }
  return 0;
}

int read_symbols(ModuleImage &image) {
  if (image.symtab == 0) {
    LOG(image, KERN_WARNING "%s: module has no symbols (stripped?)\n", image.name.c_str());
    return -ENOEXEC;
  }
  const Elf64_Shdr &s = image.sections[image.symtab];
  const std::uint64_t names = image.sections[image.strtab].sh_size;
  for (std::uint64_t at = 0; at < s.sh_size; at += sizeof(Elf64_Sym)) {
    const auto sym = read_at<Elf64_Sym>(image.file, s.sh_offset + at);
    if (sym.st_name >= names) {
      LOG(image, KERN_ERR "%s: symbol %lu has its name outside the string table\n",
          image.name.c_str(), static_cast<unsigned long>(at / sizeof(Elf64_Sym)));
      return -ENOEXEC;
    }
    image.symbols.push_back(sym);
  }
  return 0;
}

void read_modinfo(ModuleImage &image) {
  image.modinfo = find_section(image, ".modinfo");
  if (image.modinfo == 0) return;
  auto bytes = image.contents(image.modinfo);
  std::string_view rest(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    if (end != 0) image.modinfo_entries.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

int check_params(const ModuleImage &image) {
  if (image.params == 0) return 0;
  const Elf64_Shdr &s = image.sections[image.params];
  if (s.sh_size % sizeof(kernel_param) != 0) {
    LOG(image, KERN_ERR "%s: __param section of %lu bytes, not records of %zu\n",
        image.name.c_str(), static_cast<unsigned long>(s.sh_size), sizeof(kernel_param));
    return -ENOEXEC;
  }
  return 0;
}

}  // namespace

std::string_view ModuleImage::section_name(unsigned int index) const {
  const Elf64_Shdr &names = sections[header.e_shstrndx];
  return reinterpret_cast<const char *>(file.data() + names.sh_offset + sections[index].sh_name);
}

std::string_view ModuleImage::symbol_name(const Elf64_Sym &sym) const {
  return reinterpret_cast<const char *>(file.data() + sections[strtab].sh_offset + sym.st_name);
}

std::span<const unsigned char> ModuleImage::contents(unsigned int index) const {
  const Elf64_Shdr &s = sections[index];
  if (s.sh_type == SHT_NOBITS) return {};
  return file.subspan(s.sh_offset, s.sh_size);
}

std::optional<std::string_view> ModuleImage::modinfo_value(std::string_view tag) const {
  for (std::string_view entry : modinfo_entries)
    if (entry.size() > tag.size() && entry.starts_with(tag) && entry[tag.size()] == '=')
      return entry.substr(tag.size() + 1);
  return std::nullopt;
}

int read_module_image(std::span<const unsigned char> file, ModuleImage &image, bool quiet) {
  image.file = file;
  image.quiet = quiet;
  if (const int err = check_header(image); err != 0) return err;
  if (const int err = check_sections(image); err != 0) return err;
  if (const int err = read_record(image); err != 0) return err;
  if (const int err = read_symbols(image); err != 0) return err;
  read_modinfo(image);
  image.params = find_section(image, "__param");
  return check_params(image);
}

}  // namespace hostkernel
