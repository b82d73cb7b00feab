# The rule for brezlo.ko's C++ object, included by Kbuild: kbuild has no rule
# for C++.  brezlo.cpp is compiled into brezlo_main.o with the kernel's own C
# flags minus those that only C knows, so that the object follows the
# kernel's ABI and configuration, plus what a C++ object in the kernel needs:
# no exceptions, RTTI, thread-safe statics or atexit; freestanding, no
# system headers, no PIC; C++98, so that a g++ of 2.6.18's time builds it;
# unwind tables where the kernel has the ARM unwinder, so that a backtrace
# passes through the module (a kernel without it exports no unwinder
# personality routines, and a module that needs them does not load).  The
# object is then checked for what the module loader cannot give it
# (linux/check-object).

# Kernels before 2.6.24 keep their C flags in CFLAGS, not KBUILD_CFLAGS, and
# name neither SRCARCH nor READELF.
ifeq ($(origin KBUILD_CFLAGS),undefined)
brezlo-kernel-cflags = $(CFLAGS) $(CFLAGS_MODULE) $(EXTRA_CFLAGS)
else
brezlo-kernel-cflags = $(KBUILD_CFLAGS) $(KBUILD_CFLAGS_MODULE) $(CFLAGS_MODULE) $(ccflags-y)
endif
brezlo-srcarch := $(if $(SRCARCH),$(SRCARCH),$(ARCH))
READELF ?= $(CROSS_COMPILE)readelf

# KASAN (generic or software tags): kbuild adds its flags to each C object in
# scripts/Makefile.lib, not to KBUILD_CFLAGS; the C++ object takes them the
# same way, so that its heap, global and stack accesses are checked too.
ifeq ($(CONFIG_KASAN),y)
ifneq ($(CONFIG_KASAN_HW_TAGS),y)
brezlo-kernel-cflags += $(if $(patsubst n%,,$(KASAN_SANITIZE_brezlo_main.o)$(KASAN_SANITIZE)y), \
	$(CFLAGS_KASAN),$(CFLAGS_KASAN_NOSANITIZE))
endif
endif

# BREZLO_CXX: the C++ compiler, by default the g++ of the kernel's C
# compiler's toolchain.  Options that it may not know are probed first
# (g++ 3.4 has no -fno-threadsafe-statics, and takes -ffreestanding as C's
# only, with a warning: there -fno-builtin keeps what it implies, no call
# of the module's made into a C library's builtin).
BREZLO_CXX ?= $(CROSS_COMPILE)g++
brezlo-cxx-option = $(shell if $(BREZLO_CXX) -Werror $(1) -S -x c++ -o /dev/null /dev/null \
	>/dev/null 2>&1; then echo "$(1)"; fi)

# Options of the kernel's C flags (and of W=1) that are C-only, in all three
# forms: g++ warns about each, and warnings are errors here, so a new one in
# a future kernel stops the build until it is listed.
brezlo-c-only-warnings := strict-prototypes old-style-definition missing-prototypes \
	implicit-function-declaration implicit-int incompatible-pointer-types \
	designated-init declaration-after-statement pointer-sign pointer-to-int-cast \
	missing-parameter-type old-style-declaration nested-externs \
	discarded-qualifiers bad-function-cast absolute-value override-init int-conversion
brezlo-c-only := -std=% \
	$(foreach w,$(brezlo-c-only-warnings),-W$(w) -Wno-$(w) -Werror=$(w))

ifeq ($(CONFIG_ARM_UNWIND),y)
brezlo-unwind := -funwind-tables
else
brezlo-unwind := -fno-unwind-tables -fno-asynchronous-unwind-tables
endif

brezlo-freestanding := $(call brezlo-cxx-option,-ffreestanding)
brezlo-freestanding := $(if $(brezlo-freestanding),$(brezlo-freestanding),-fno-builtin)

brezlo-cxxflags = -Wp,-MMD,$(depfile) \
	$(filter-out $(brezlo-c-only),$(brezlo-kernel-cflags)) \
	-std=gnu++98 -nostdinc $(brezlo-freestanding) -fno-exceptions -fno-rtti \
	$(call brezlo-cxx-option,-fno-threadsafe-statics) -fno-use-cxa-atexit \
	$(call brezlo-cxx-option,-fno-PIE) -fno-pic $(brezlo-unwind) \
	-DKBUILD_MODNAME='"brezlo"' -DKBUILD_BASENAME='"brezlo_main"'

# The flags that make the object fit the kernel: where the kernel's C flags
# did not reach the C++ object (a kbuild whose variables are not the ones
# read above), it would build for the wrong ABI, silently.  A|B: either
# will do (an old-ABI tree built by gcc 3.4, which has no -mabi=, passes
# -mapcs-32).
brezlo-abi-flags-arm := -mabi=%|-mapcs-32 -march=% -msoft-float
brezlo-abi-flags := -O% $(brezlo-abi-flags-$(brezlo-srcarch))
brezlo-abi-missing = $(strip $(foreach f,$(brezlo-abi-flags),\
	$(if $(filter $(subst |, ,$(f)),$(brezlo-cxxflags)),,$(subst |, or ,$(f)))))

quiet_cmd_cxx_o_cpp = C++ [M]  $@
      cmd_cxx_o_cpp = $(BREZLO_CXX) $(brezlo-cxxflags) -c -o $@ $<; \
	$(CONFIG_SHELL) $(src)/linux/check-object $@ "$(NM)" "$(READELF)" \
		$(objtree)/Module.symvers $(srctree)/arch/$(brezlo-srcarch)/kernel/module.c \
		$(src)/kapi $(brezlo-kernel) $(brezlo-io-standin-symbols)

$(obj)/brezlo_main.o: $(src)/brezlo.cpp FORCE
	$(if $(brezlo-abi-missing),$(error brezlo: the kernel's C flags $(brezlo-abi-missing) \
		did not reach the C++ object; this kbuild keeps them elsewhere))
	$(call if_changed_dep,cxx_o_cpp)

targets += brezlo_main.o
