// fs/sysfs/file.c: a module's attribute files under /sys/module.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kapi/kernel.h"
#include "vfs.hpp"

namespace hostkernel {

// A module parameter's file under /sys/module/NAME/parameters.
std::shared_ptr<inode> make_parameter_inode(struct kernel_param *param, struct module *owner);
std::shared_ptr<inode> make_refcount_inode(const std::atomic<int> *refcount, struct module *owner);
// A read-only attribute that shows one line of text.
std::shared_ptr<inode> make_text_inode(std::string text, struct module *owner);
// Cuts an attribute's file off its object, when the object goes.
void detach_attribute(inode &node);

}  // namespace hostkernel
