# brezlo_add_module(NAME SOURCES file... [ALLOW_UNDEFINED])
#
# Builds NAME.ko for the host kernel, the way the kernel's module build does:
# the sources compile freestanding, against our kernel interface only; modpost
# checks the objects against the host kernel's exports and generates the
# companion unit (module record, version magic, dependencies); both link, as
# Kbuild links a .ko (ld -r), into one relocatable object that the host
# kernel's loader lays out, resolves against its exports and relocates.
function(brezlo_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 MOD "ALLOW_UNDEFINED" "" "SOURCES")

  add_library(${name}_objects OBJECT ${MOD_SOURCES})
  target_include_directories(${name}_objects PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name}_objects PRIVATE
    -nostdinc -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-common)
  # C++98 with GNU extensions, the most that a g++ of the board kernel's time
  # knows.  brezlo.cpp gives its tables' slots in order, since g++ 3.4 takes
  # no designated initializer in C++; the test modules, which only today's
  # compilers build, name theirs, which -Wpedantic would flag.
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_STANDARD 98 CXX_EXTENSIONS ON)
  target_compile_options(${name}_objects PRIVATE -Wno-c++20-extensions)
  target_link_libraries(${name}_objects PRIVATE brezlo_sanitize_compile)

  set(modpost_flags)
  if(MOD_ALLOW_UNDEFINED)
    list(APPEND modpost_flags --allow-undefined)
  endif()
  if(BREZLO_SANITIZE)
    # Instrumented objects register themselves with the sanitizers from
    # constructors; the undefined-behaviour checks need no RTTI.  clang's
    # function check does (the type information of function types): it is
    # turned off per source, since those options follow the -fsanitize= that
    # the target gets.
    list(APPEND modpost_flags --allow-constructors)
    target_compile_options(${name}_objects PRIVATE -fno-sanitize=vptr)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set_property(SOURCE ${MOD_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=function)
    endif()
  endif()

  set(companion ${CMAKE_CURRENT_BINARY_DIR}/${name}.mod.c)
  add_custom_command(
    OUTPUT ${companion}
    COMMAND hostkernel-modpost --name ${name} --output ${companion} ${modpost_flags}
            $<TARGET_OBJECTS:${name}_objects>
    DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects> hostkernel-modpost
    COMMAND_EXPAND_LISTS
    COMMENT "MODPOST ${name}.ko")

  # The companion unit is data only, and built without the sanitizers: the
  # address sanitizer would pad the module record, which the loader takes
  # by its section's size.
  add_library(${name}_companion OBJECT ${companion})
  target_include_directories(${name}_companion PRIVATE ${PROJECT_SOURCE_DIR}/host/include)
  target_compile_options(${name}_companion PRIVATE -nostdinc -ffreestanding -fno-common)
  set_target_properties(${name}_companion PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # An executable target only for its link rule: -r makes the relocatable
  # object, which $<TARGET_FILE:NAME> names.  Position-independent code
  # reaches other sections and the kernel's exports through 32-bit
  # displacements and the offset table that the loader builds.
  add_executable(${name} $<TARGET_OBJECTS:${name}_objects> $<TARGET_OBJECTS:${name}_companion>)
  target_link_options(${name} PRIVATE -r -nostdlib -no-pie)
  set_target_properties(${name} PROPERTIES
    SUFFIX ".ko" LINKER_LANGUAGE C
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
