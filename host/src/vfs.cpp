// fs/namei.c and fs/read_write.c: inodes, the directory tree that paths
// resolve in, and the generic seeks.
#include "vfs.hpp"
#include "proc_fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "allocations.hpp"
#include "hostkernel/process.hpp"

const struct file_operations *inode::operations() const {
  return proc ? proc->de.proc_fops : i_fop;
}

namespace hostkernel {
namespace {

// Splits an absolute path into its names; ".." climbs, "." and empty names
// stay.  Returns false for a relative path.
bool split_path(std::string_view path, std::vector<std::string_view> &names) {
  if (path.empty() || path.front() != '/') return false;
  while (!path.empty()) {
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    const auto end = std::min(path.find('/'), path.size());
    const auto name = path.substr(0, end);
    path.remove_prefix(end);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return true;
}

}  // namespace

Vfs::Vfs() : root_(std::make_unique<Node>()) {
  root_->ino = make_inode(mode_directory | 0755, nullptr);
  make_directories("/proc");
  make_directories("/sys/module");
  // proc's root is readable and searchable by all, and writable by none.
  lookup("/proc")->i_mode = mode_directory | 0555;
}

std::shared_ptr<inode> Vfs::make_inode(unsigned int mode, const struct file_operations *fops,
                                       void *private_data) {
  auto node = std::make_shared<inode>();
  node->i_mode = mode;
  node->i_fop = fops;
  node->i_private = private_data;
  return node;
}

Vfs::Node *Vfs::find(std::string_view path) const {
  std::vector<std::string_view> names;
  if (!split_path(path, names)) return nullptr;
  Node *node = root_.get();
  for (auto name : names) {
    const auto it = node->children.find(name);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

std::shared_ptr<inode> Vfs::lookup(std::string_view path) const {
  std::shared_lock guard(lock_);
  Node *node = find(path);
  return node ? node->ino : nullptr;
}

bool Vfs::add(std::string_view directory, std::string_view name, std::shared_ptr<inode> node,
              Taken taken) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return false;
  std::unique_lock guard(lock_);
  Node *dir = find(directory);
  if (dir == nullptr || !dir->ino->is_directory()) return false;
  if (const auto it = dir->children.find(name); it != dir->children.end()) {
    Node &existing = *it->second;
    if (taken == Taken::refuse || existing.ino->is_directory() || node->is_directory())
      return false;
    existing.hidden.push_back(std::move(existing.ino));
    existing.ino = std::move(node);
    return true;
  }
  auto child = std::make_unique<Node>();
  child->ino = std::move(node);
  dir->children.emplace(std::string(name), std::move(child));
  return true;
}

void Vfs::make_directories(std::string_view path) {
  std::vector<std::string_view> names;
  if (!split_path(path, names)) return;
  std::unique_lock guard(lock_);
  Node *node = root_.get();
  for (auto name : names) {
    auto it = node->children.find(name);
    if (it == node->children.end()) {
      auto child = std::make_unique<Node>();
      child->ino = make_inode(mode_directory | 0755, nullptr);
      it = node->children.emplace(std::string(name), std::move(child)).first;
    }
    node = it->second.get();
  }
}

bool Vfs::remove(std::string_view path) {
  std::vector<std::string_view> names;
  if (!split_path(path, names) || names.empty()) return false;
  const auto name = names.back();
  names.pop_back();
  std::unique_lock guard(lock_);
  Node *dir = root_.get();
  for (auto n : names) {
    const auto it = dir->children.find(n);
    if (it == dir->children.end()) return false;
    dir = it->second.get();
  }
  const auto it = dir->children.find(name);
  if (it == dir->children.end()) return false;
  if (Node &node = *it->second; !node.hidden.empty()) {
    node.ino = std::move(node.hidden.back());
    node.hidden.pop_back();
    return true;
  }
  dir->children.erase(it);
  return true;
}

std::vector<DirEntry> Vfs::list(std::string_view path) const {
  std::shared_lock guard(lock_);
  std::vector<DirEntry> entries;
  if (Node *dir = find(path); dir != nullptr) {
    for (const auto &[name, child] : dir->children) {
      entries.push_back({name, child->ino->i_mode});
      for (const auto &hidden : child->hidden) entries.push_back({name, hidden->i_mode});
    }
  }
  return entries;
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int origin) {
  switch (origin) {
    case 0:
      break;
    case 1:
      offset += file->f_pos;
      break;
    case 2:
      offset += file->f_inode->i_size;
      break;
    default:
      return -EINVAL;
  }
  if (offset < 0) return -EINVAL;
  file->f_pos = offset;
  return offset;
}

loff_t default_llseek(struct file *file, loff_t offset, int origin) {
  if (origin == 2)
    offset += file->f_inode->i_size;
  else if (origin == 1)
    offset += file->f_pos;
  if (offset < 0) return -EINVAL;
  file->f_pos = offset;
  return offset;
}

}  // namespace hostkernel
