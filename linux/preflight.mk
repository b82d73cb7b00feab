# Checks before brezlo.ko is built, included by Kbuild, so that they hold for
# "make -C TREE M=$PWD" as well as for the Makefile: a build that would make
# a module the kernel refuses, or that would fail later with a compiler's
# message, stops at once with one line that says what to do.  Only where
# kbuild builds: its clean reads Kbuild too, and needs none of this.
ifneq ($(filter %/Makefile.build,$(MAKEFILE_LIST)),)

# Without its configuration kbuild only warns, and the module would get
# none of the kernel's flags.
ifeq ($(wildcard $(objtree)/include/config/auto.conf),)
$(error brezlo: $(abspath $(objtree)) is not a configured kernel tree: run "make oldconfig && make prepare" there, or name the tree the kernel was built in with KDIR=)
endif

# An ARM tree built for without ARCH=arm would give the C++ object
# (linux/cxx.mk) the build machine's flags.
ifeq ($(CONFIG_ARM),y)
ifneq ($(ARCH),arm)
$(error brezlo: $(abspath $(objtree)) is a kernel for ARM: build with ARCH=arm CROSS_COMPILE=<the board's toolchain prefix>)
endif
endif

# ARCH=arm with the build machine's own compiler: the ARM flags would reach
# a compiler that knows none of them.
ifeq ($(ARCH),arm)
ifeq ($(filter arm%,$(shell $(CC) -dumpmachine 2>/dev/null)),)
ifeq ($(CROSS_COMPILE),)
$(error brezlo: ARCH=arm needs the board's cross compiler: add CROSS_COMPILE=arm-linux-gnueabi- (or your toolchain's prefix))
else
$(error brezlo: ARCH=arm needs the board's cross compiler, and CC=$(CC) builds for $(shell $(CC) -dumpmachine 2>/dev/null): leave CC out (the tree's $(CROSS_COMPILE)gcc builds), or name the board's compiler)
endif
endif
endif

# The version magic names the compiler (2.6.18: its version; today's
# kernels check the whole text), and a kernel refuses a module whose magic is
# not its own: the compiler must be the one that built the tree, as the tree
# records it (2.6.18: LINUX_COMPILER, "$(CC) -v | tail -n 1"; today's:
# CONFIG_CC_VERSION_TEXT, "$(CC) --version | head -n 1").
# BREZLO_OTHER_COMPILER=1 builds anyway.
ifeq ($(BREZLO_OTHER_COMPILER),)
ifneq ($(CONFIG_CC_VERSION_TEXT),)
brezlo-tree-cc := $(strip $(subst ",,$(CONFIG_CC_VERSION_TEXT)))
brezlo-cc := $(strip $(shell $(CC) --version 2>/dev/null | head -n 1))
else
brezlo-compile-h := $(wildcard $(objtree)/include/linux/compile.h)
ifneq ($(brezlo-compile-h),)
brezlo-tree-cc := $(strip $(shell sed -n 's/^.define LINUX_COMPILER "\(.*\)"/\1/p' $(brezlo-compile-h)))
brezlo-cc := $(strip $(shell $(CC) -v 2>&1 | tail -n 1))
endif
endif
ifneq ($(brezlo-tree-cc),$(brezlo-cc))
$(error brezlo: $(abspath $(objtree)) was built by "$(brezlo-tree-cc)", this build's compiler $(CC) is "$(brezlo-cc)": the kernel refuses a module whose version magic differs; build with the tree's compiler (CROSS_COMPILE=its prefix), or set BREZLO_OTHER_COMPILER=1 to build anyway)
endif
endif

endif
