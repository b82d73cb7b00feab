#include "root_fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "hostkernel/fan_register.hpp"
#include "hostkernel/kernel.hpp"

namespace kestralo {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

constexpr std::uintptr_t page_bytes = 4096;

std::string board_relative(const std::string &board_path) {
  fs::path normal = fs::path("/" + board_path).lexically_normal();
  return normal.relative_path().string();
}

}  // namespace

fs::path RootFileSystem::host(const std::string &board_path) const {
  return path_ / board_relative(board_path);
}

int open_board_tree() {
  const int tree = ::open_tree(AT_FDCWD, KESTRALO_BOARD_ROOT, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  if (tree >= 0) return tree;
  if (errno == ENOENT)
    fail("the board's root (" KESTRALO_BOARD_ROOT
         ") is gone from the cache: build the console again (./kestralo does)");
  fail("cannot open the board's root (" KESTRALO_BOARD_ROOT ")");
}

RootFileSystem::RootFileSystem(const fs::path &where, const RootFiles &files,
                               unsigned long size_kb) {
  // The run's changes in a tmpfs of the given size: a board that fills it
  // has ENOSPC, as a board's does, not this machine's memory.
  changes_ = where.string() + "-changes";
  const std::string size = "mode=0700,size=" + std::to_string(size_kb) + "k,nr_inodes=32768";
  if (::mkdir(changes_.c_str(), 0700) != 0 ||
      ::mount("tmpfs", changes_.c_str(), "tmpfs", MS_NOSUID, size.c_str()) != 0 ||
      ::mkdir((changes_ / "upper").c_str(), 0755) != 0 ||
      ::mkdir((changes_ / "work").c_str(), 0700) != 0 || ::mkdir(where.c_str(), 0755) != 0)
    fail("cannot make a file system for the board's changes");
  const fs::path upper = changes_ / "upper";
  const fs::path tree = "/proc/self/fd/" + std::to_string(files.tree);
  struct stat owner {};
  if (::fstat(files.tree, &owner) != 0) fail("cannot read the board's root");
  if (owner.st_uid == 0) {
    // The cached root below, seen as the board's own: its files stay as
    // they were made, and a change is a copy in the tmpfs.
    const std::string layers = "lowerdir=" + tree.string() + ",upperdir=" + upper.string() +
                               ",workdir=" + (changes_ / "work").string() + ",userxattr";
    if (::mount("overlay", where.c_str(), "overlay", MS_NOSUID, layers.c_str()) != 0)
      fail("cannot lay the board's root over its files (overlayfs, Linux 5.11 or later)");
  } else {
    // Another user's cache (a build that this user runs): its files are no
    // one's on this board, which its root could not change; copied whole.
    // (Its root's home, closed to others, is an empty folder.)
    for (const auto &entry :
         fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied)) {
      const fs::path to = upper / entry.path().lexically_relative(tree);
      if (entry.is_symlink()) {
        fs::copy_symlink(entry.path(), to);
      } else if (entry.is_directory()) {
        fs::create_directory(to);
        fs::permissions(to, entry.status().permissions());
      } else {
        fs::copy_file(entry.path(), to);
      }
    }
    if (::mount(upper.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0)
      fail("cannot make the board's root");
  }
  path_ = fs::canonical(where);

  // brezlo, installed as modules_install installs an external module, under
  // its own name whatever the file is called, so that modprobe brezlo finds it.
  const fs::path modules = path_ / "lib/modules" / std::string(hostkernel::Kernel::release);
  fs::create_directories(modules / "extra");
  const std::string installed = "extra/brezlo.ko";
  fs::copy_file(files.module, modules / installed);
  std::ofstream(modules / "modules.dep") << installed << ":\n";

  // The devices that the board's programs use: this machine's, bound in
  // where board-root left a file for them.
  for (const auto &entry : fs::directory_iterator(path_ / "dev")) {
    const fs::path from = fs::path("/dev") / entry.path().filename();
    if (!entry.is_regular_file() || !fs::exists(from)) continue;
    if (::mount(from.c_str(), entry.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
      fail("cannot bind " + from.string());
  }

  // /dev/mem: a file whose page at the register's address is the page that
  // the host kernel keeps the register in, so that what devmem maps is the
  // very byte that the module stores.  Only root may open it.
  const fs::path mem = path_ / "dev/mem";
  const int fd = ::open(mem.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot make /dev/mem");
  const std::uintptr_t address = hostkernel::FanRegister::address;
  const auto page_start = static_cast<off_t>(address & ~(page_bytes - 1));
  if (::ftruncate(fd, page_start + static_cast<off_t>(page_bytes)) != 0)
    fail("cannot size /dev/mem");
  page_ = ::mmap(nullptr, page_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page_start);
  ::close(fd);
  if (page_ == MAP_FAILED) fail("cannot map /dev/mem");
  fan_register_ =
      new (static_cast<char *>(page_) + (address & (page_bytes - 1))) std::atomic<std::uint8_t>(0);
}

RootFileSystem::~RootFileSystem() {
  if (page_ != nullptr && page_ != MAP_FAILED) ::munmap(page_, page_bytes);
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
  ::umount2(changes_.c_str(), MNT_DETACH);
  ::rmdir(changes_.c_str());
}

void RootFileSystem::add_device(const fs::path &device) {
  const fs::path to = host(device.string());
  fs::create_directories(to.parent_path());
  if (!std::ofstream(to)) fail("cannot make " + to.string());
  if (::mount(device.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
    fail("cannot bind " + device.string());
}

void RootFileSystem::add_file(const fs::path &from, const std::string &board_path) {
  const fs::path to = host(board_path);
  fs::create_directories(to.parent_path());
  fs::remove(to);  // a link of the board's is replaced, not followed
  fs::copy_file(from, to);
}

}  // namespace kestralo
