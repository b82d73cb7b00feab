# Builds brezlo.ko against a kernel tree, as out-of-tree modules are built:
#
#   make KDIR=<kernel build tree> ARCH=arm CROSS_COMPILE=arm-linux-gnueabi-
#   make KDIR=... ARCH=arm CROSS_COMPILE=... modules_install INSTALL_MOD_PATH=<rootfs>
#   make KDIR=... clean
#
# KDIR defaults to KERNEL_SRC where that is set (as Yocto's module class
# does), else to the build tree of the running kernel.  The kernel's own
# "make -C <tree> M=$PWD" works too (Buildroot's way).  The rules are in
# Kbuild; BREZLO_CXX names another C++ compiler (see the README).

KDIR ?= $(if $(KERNEL_SRC),$(KERNEL_SRC),/lib/modules/$(shell uname -r)/build)

all: modules

modules modules_install:
	$(MAKE) -C $(KDIR) M=$(CURDIR) $@

# Older kernels leave the module's symbol list behind.
clean:
	$(MAKE) -C $(KDIR) M=$(CURDIR) $@
	rm -f $(CURDIR)/Module.symvers $(CURDIR)/Module.markers $(CURDIR)/modules.order

.PHONY: all modules modules_install clean
