# Builds brezlo.ko against a kernel tree, as out-of-tree modules are built:
#
#   make KDIR=<kernel build tree> ARCH=arm CROSS_COMPILE=arm-linux-gnueabi-
#   make KDIR=... ARCH=arm CROSS_COMPILE=... modules_install INSTALL_MOD_PATH=<rootfs>
#
# KDIR defaults to the build tree of the running kernel.  The rules are in
# Kbuild.

KDIR ?= /lib/modules/$(shell uname -r)/build

all: modules

modules modules_install clean:
	$(MAKE) -C $(KDIR) M=$(CURDIR) $@

.PHONY: all modules modules_install clean
