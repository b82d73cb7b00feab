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

// The devices that the board's programs use, bound in from this machine.
constexpr const char *devices[] = {"null", "zero", "full", "random", "urandom", "tty"};

constexpr std::uintptr_t page_bytes = 4096;

std::string board_relative(const std::string &board_path) {
  fs::path normal = fs::path("/" + board_path).lexically_normal();
  return normal.relative_path().string();
}

}  // namespace

fs::path RootFileSystem::host(const std::string &board_path) const {
  return path_ / board_relative(board_path);
}

std::vector<std::string> busybox_applets() {
  std::ifstream list(KESTRALO_BUSYBOX_APPLETS);
  if (!list) fail("cannot read the list of busybox's applets (" KESTRALO_BUSYBOX_APPLETS ")");
  std::vector<std::string> names;
  for (std::string name; std::getline(list, name);)
    if (!name.empty()) names.push_back(std::move(name));
  return names;
}

RootFileSystem::RootFileSystem(const fs::path &where, const RootFiles &files,
                               const std::vector<std::string> &applets) {
  if (::mkdir(where.c_str(), 0755) != 0) fail("cannot make a directory for the board");
  path_ = fs::canonical(where);
  // As big as the emulated board's memory (QEMU's -m 128M): a board that
  // fills it has ENOSPC, as a board's does, not this machine's memory.
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=128m,nr_inodes=32768") !=
      0) {
    ::rmdir(path_.c_str());
    fail("cannot mount the board's root file system");
  }

  for (const char *dir : {"bin", "sbin", "usr/bin", "usr/sbin", "dev", "proc", "sys", "etc", "root",
                          "tmp", "lib/modules"})
    fs::create_directories(path_ / dir);
  fs::permissions(path_ / "root", fs::perms::owner_all);
  fs::permissions(path_ / "tmp", fs::perms::all | fs::perms::sticky_bit);

  // busybox, and its applets as links to it, where busybox --install puts them.
  fs::copy_file(files.busybox, path_ / "bin/busybox");
  fs::permissions(path_ / "bin/busybox", static_cast<fs::perms>(0755));
  // Into the directories made above; busybox itself is no link.
  for (const auto &name : applets)
    if (::symlink("/bin/busybox", (path_ / board_relative(name)).c_str()) != 0 && errno != EEXIST)
      fail("cannot link " + name + " to busybox");

  fs::copy_file(files.passwd, path_ / "etc/passwd");
  fs::copy_file(files.group, path_ / "etc/group");

  // brezlo, installed as modules_install installs an external module, under
  // its own name whatever the file is called, so that modprobe brezlo finds it.
  const fs::path modules = path_ / "lib/modules" / std::string(hostkernel::Kernel::release);
  fs::create_directories(modules / "extra");
  const std::string installed = "extra/brezlo.ko";
  fs::copy_file(files.module, modules / installed);
  std::ofstream(modules / "modules.dep") << installed << ":\n";

  for (const char *device : devices) {
    const fs::path from = fs::path("/dev") / device;
    const fs::path to = path_ / "dev" / device;
    if (!fs::exists(from)) continue;
    if (!std::ofstream(to)) fail("cannot make " + to.string());
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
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
