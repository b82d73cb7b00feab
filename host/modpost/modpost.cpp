// The host kernel's modpost: checks a module's objects against what the host
// kernel provides and generates the module's companion unit (its module
// record, version magic and dependency list), as the kernel's module build
// does.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostkernel/exports.hpp"
#include "hostkernel/kernel.hpp"

namespace {

struct Options {
  std::string name;
  std::string output;
  bool allow_undefined = false;
  bool allow_constructors = false;
  std::vector<std::string> objects;
};

struct Symbols {
  std::set<std::string> defined;
  std::set<std::string> undefined;
  std::set<std::string> sections;
  bool has_version = false;  // a "version=" entry in .modinfo
  std::uint32_t digest[3] = {0x811c9dc5, 0x01000193, 0x9e3779b9};
};

// The module's srcversion, which modpost gives a module that has a version:
// 24 hexadecimal digits of a digest of what the module is built from.
// Kbuild's is an MD4 of the sources that the objects' dependency files
// list; this build has no such files, so the objects' bytes stand in.
void add_to_digest(std::string_view bytes, Symbols &symbols) {
  for (std::size_t lane = 0; lane < 3; ++lane) {
    std::uint32_t h = symbols.digest[lane];
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * (16777619U + 2 * lane);
    symbols.digest[lane] = h;
  }
}

bool read_object(const std::string &path, Symbols &symbols) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  elf_version(EV_CURRENT);
  Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
  std::size_t shstrndx = 0;
  const bool ok =
      elf != nullptr && elf_kind(elf) == ELF_K_ELF && elf_getshdrstrndx(elf, &shstrndx) == 0;
  for (Elf_Scn *scn = ok ? elf_nextscn(elf, nullptr) : nullptr; scn != nullptr;
       scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char *section_name = elf_strptr(elf, shstrndx, shdr.sh_name);
    if (section_name != nullptr) symbols.sections.insert(section_name);
    if (section_name != nullptr && std::string_view(section_name) == ".modinfo") {
      for (Elf_Data *data = elf_getdata(scn, nullptr); data != nullptr && data->d_buf != nullptr;
           data = elf_getdata(scn, data)) {
        const std::string_view info(static_cast<const char *>(data->d_buf), data->d_size);
        for (std::size_t at = 0; at < info.size();) {
          const std::string_view entry = info.substr(at, info.find('\0', at) - at);
          if (entry.starts_with("version=")) symbols.has_version = true;
          at += entry.size() + 1;
        }
      }
    }
    if (shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data *data = elf_getdata(scn, nullptr);
    for (std::size_t i = 1; data != nullptr && i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      if (GELF_ST_BIND(sym.st_info) == STB_LOCAL) continue;
      const char *name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0') continue;
      (sym.st_shndx == SHN_UNDEF ? symbols.undefined : symbols.defined).insert(name);
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  std::ifstream bytes(path, std::ios::binary);
  add_to_digest(std::string(std::istreambuf_iterator<char>(bytes), {}), symbols);
  return ok;
}

// What the module loader gives no module, by our kernel interface's list.
struct Unavailable {
  std::string_view kind;
  std::string_view prefix;
  std::string_view what;
};
#define KAPI_UNAVAILABLE(kind, prefix, what) Unavailable{#kind, prefix, what},
constexpr auto unavailable = std::to_array<Unavailable>({
#include "kapi/unavailable.h"
});
#undef KAPI_UNAVAILABLE

// The constructors that an instrumented module may have (--allow-constructors).
constexpr std::string_view constructors_or_destructors = "constructors or destructors";

// What of the list the symbol or section is, or nothing.
const Unavailable *unavailable_as(std::string_view kind, std::string_view name) {
  for (const auto &u : unavailable)
    if (u.kind == kind && name.starts_with(u.prefix)) return &u;
  return nullptr;
}

// The linker defines __start_S and __stop_S around a section S that the
// objects have, as the bounds of what they put in it (coverage counters, for
// one).
bool linker_defined(std::string_view symbol, const Symbols &symbols) {
  for (std::string_view bound : {"__start_", "__stop_"}) {
    if (symbol.starts_with(bound) &&
        symbols.sections.contains(std::string(symbol.substr(bound.size()))))
      return true;
  }
  return false;
}

void write_companion(const Options &options, const Symbols &symbols, std::ostream &out) {
  const bool has_init = symbols.defined.contains("init_module");
  const bool has_exit = symbols.defined.contains("cleanup_module");
  out << "/* Generated by the host kernel's modpost for " << options.name << ".ko. */\n"
      << "#include \"hostkernel/module_record.h\"\n\n";
  if (has_init) out << "extern int init_module(void);\n";
  if (has_exit) out << "extern void cleanup_module(void);\n";
  out << "\nstruct module __this_module\n"
      << "\t__attribute__((section(\".gnu.linkonce.this_module\"))) = {\n"
      << "\t.name = \"" << options.name << "\",\n"
      << "\t.init = " << (has_init ? "init_module" : "0") << ",\n"
      << "\t.exit = " << (has_exit ? "cleanup_module" : "0") << ",\n"
      << "};\n\n"
      << "static const char __module_vermagic[] __attribute__((used, section(\".modinfo\"), "
         "aligned(1))) =\n"
      << "\t\"vermagic=" << hostkernel::Kernel::vermagic << "\";\n"
      << "static const char __module_depends[] __attribute__((used, section(\".modinfo\"), "
         "aligned(1))) =\n"
      << "\t\"depends=\";\n";
  if (symbols.has_version) {
    char srcversion[25];
    std::snprintf(srcversion, sizeof srcversion, "%08X%08X%08X", symbols.digest[0],
                  symbols.digest[1], symbols.digest[2]);
    out << "static const char __module_srcversion[] __attribute__((used, "
           "section(\".modinfo\"), aligned(1))) =\n"
        << "\t\"srcversion=" << srcversion << "\";\n";
  }
}

int usage() {
  std::cerr << "usage: hostkernel-modpost --name NAME --output FILE.mod.c [--allow-undefined] "
               "[--allow-constructors] OBJECT...\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      options.name = argv[++i];
    } else if (arg == "--output" && i + 1 < argc) {
      options.output = argv[++i];
    } else if (arg == "--allow-undefined") {
      options.allow_undefined = true;
    } else if (arg == "--allow-constructors") {
      options.allow_constructors = true;
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      options.objects.emplace_back(arg);
    }
  }
  if (options.name.empty() || options.objects.empty()) return usage();

  Symbols symbols;
  for (const auto &object : options.objects) {
    if (!read_object(object, symbols)) {
      std::cerr << "ERROR: modpost: cannot read " << object << "\n";
      return 1;
    }
  }

  const std::string module = "[" + options.name + ".ko]";
  bool failed = false;
  for (const auto &symbol : symbols.undefined) {
    // The module record comes with the companion unit; the offset table is
    // the linker's own, in position-independent objects.
    if (symbol == "__this_module" || symbol == "_GLOBAL_OFFSET_TABLE_" ||
        symbols.defined.contains(symbol) || hostkernel::is_exported(symbol) ||
        linker_defined(symbol, symbols))
      continue;
    if (const auto *u = unavailable_as("symbol", symbol)) {
      std::cerr << "ERROR: modpost: \"" << symbol << "\" " << module << " needs " << u->what
                << ", which the kernel does not have\n";
      failed = true;
    } else {
      std::cerr << (options.allow_undefined ? "WARNING" : "ERROR") << ": modpost: \"" << symbol
                << "\" " << module << " undefined!\n";
      failed = failed || !options.allow_undefined;
    }
  }
  // The module loader runs no constructors and has no exception tables.
  for (const auto &section : symbols.sections) {
    const auto *u = unavailable_as("section", section);
    const bool constructors = u != nullptr && u->what == constructors_or_destructors;
    if (u != nullptr && !(constructors && options.allow_constructors)) {
      std::cerr << "ERROR: modpost: " << module << " has a " << section
                << " section, which the module loader does not handle\n";
      failed = true;
    }
  }
  if (failed) return 1;

  if (!options.output.empty()) {
    std::ofstream out(options.output);
    write_companion(options, symbols, out);
    if (!out) {
      std::cerr << "ERROR: modpost: cannot write " << options.output << "\n";
      return 1;
    }
  }
  return 0;
}
