# Builds brezlo.ko against a kernel tree, as out-of-tree modules are built:
#
#   make KDIR=<kernel build tree> ARCH=arm CROSS_COMPILE=arm-linux-gnueabi-
#   make KDIR=$(./kestralo tree --kernel 6.1) ARCH=arm CROSS_COMPILE=... BOARD=emulated
#                             for the emulated board (./kestralo --qemu)
#   make KDIR=... ARCH=arm CROSS_COMPILE=... modules_install INSTALL_MOD_PATH=<rootfs>
#   make KDIR=... clean
#   make install-man          the manual page brezlo(4)
#   make help                 the targets and variables
#
# KDIR defaults to KERNEL_SRC where that is set (as Yocto's module class
# does), else to the build tree of the running kernel.  The kernel's own
# "make -C <tree> M=$PWD" works too (Buildroot's way).  The kbuild part is
# Kbuild; the rule for the C++ object, the parameter header and the checks
# before a build are in linux/*.mk; BREZLO_CXX names another C++ compiler
# (see the README).

KDIR ?= $(if $(KERNEL_SRC),$(KERNEL_SRC),/lib/modules/$(shell uname -r)/build)

prefix ?= /usr
mandir ?= $(prefix)/share/man
INSTALL ?= install

all: modules

# A missing tree would end in make's "No such file or directory".
ifneq ($(if $(MAKECMDGOALS),$(filter all modules modules_install clean,$(MAKECMDGOALS)),all),)
ifeq ($(wildcard $(KDIR)/Makefile),)
$(error brezlo: no kernel tree at $(KDIR): name the one to build against with KDIR= (./kestralo tree prints the emulated board's))
endif
endif
# An unconfigured tree: today's kbuild stops with its own lines, 2.6.18's goes
# on without the kernel's flags (linux/preflight.mk stops it there too).
ifneq ($(if $(MAKECMDGOALS),$(filter all modules modules_install,$(MAKECMDGOALS)),all),)
ifeq ($(wildcard $(KDIR)/include/config/auto.conf),)
$(error brezlo: $(KDIR) is not a configured kernel tree: run "make oldconfig && make prepare" there, or name the tree the kernel was built in with KDIR=)
endif
endif

modules modules_install:
	$(MAKE) -C $(KDIR) M=$(CURDIR) $@

# Older kernels leave the module's symbol list behind.
clean:
	$(MAKE) -C $(KDIR) M=$(CURDIR) $@
	rm -f $(CURDIR)/Module.symvers $(CURDIR)/Module.markers $(CURDIR)/modules.order

install-man:
	$(INSTALL) -d $(DESTDIR)$(mandir)/man4
	$(INSTALL) -m 0644 docs/brezlo.4 $(DESTDIR)$(mandir)/man4/brezlo.4

help:
	@echo 'Targets:'
	@echo '  all, modules     build brezlo.ko against the kernel tree KDIR (the default)'
	@echo '  modules_install  install it in INSTALL_MOD_PATH/lib/modules/<release>/extra/'
	@echo '                   (updates/ where the kernel puts external modules there)'
	@echo '  clean            remove what the build made'
	@echo '  install-man      install the manual page brezlo(4) in $(DESTDIR)$(mandir)/man4'
	@echo '  help             this text'
	@echo 'Variables:'
	@echo '  KDIR=DIR         the kernel build tree (now $(KDIR));'
	@echo '                   ./kestralo tree prints the emulated board'"'"'s'
	@echo '  KERNEL_SRC=DIR   the default KDIR where it is set (Yocto)'
	@echo '  ARCH=arm CROSS_COMPILE=PREFIX'
	@echo '                   the board'"'"'s architecture and toolchain, the one that built KDIR'
	@echo '  BOARD=emulated   for the emulated board (./kestralo --qemu): on 6.1 and 6.12'
	@echo '                   the module reaches the board'"'"'s stand-in for the fan register'
	@echo '  BREZLO_CXX=G++   another C++ compiler for brezlo.cpp (same ABI and flags)'
	@echo '  BREZLO_OTHER_COMPILER=1'
	@echo '                   build with a compiler other than the tree'"'"'s (the kernel'
	@echo '                   will refuse the module if its version magic differs)'
	@echo '  INSTALL_MOD_PATH=DIR  the root of modules_install'
	@echo '  DESTDIR=DIR mandir=DIR  where install-man installs (now $(DESTDIR)$(mandir))'

.PHONY: all modules modules_install clean install-man help
