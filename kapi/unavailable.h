/*
 * What the module loader gives no module, on the host kernel and on a real
 * one: the C++ runtime and constructors (the loader runs none), and the
 * exception tables that C++ would throw through.  The host's modpost and the
 * real build's check of the module's object (linux/check-object) refuse a
 * module that needs any of it, each by this list.
 *
 * KAPI_UNAVAILABLE(kind, prefix, what): a symbol the module needs, or a
 * section it has, whose name starts with prefix; one entry a line.
 */
KAPI_UNAVAILABLE(symbol, "__cxa_", "the C++ runtime")
KAPI_UNAVAILABLE(symbol, "__gxx_personality", "the C++ runtime")
KAPI_UNAVAILABLE(symbol, "_Unwind_", "the C++ runtime")
KAPI_UNAVAILABLE(symbol, "_Z", "the C++ runtime")
KAPI_UNAVAILABLE(section, ".init_array", "constructors or destructors")
KAPI_UNAVAILABLE(section, ".fini_array", "constructors or destructors")
KAPI_UNAVAILABLE(section, ".preinit_array", "constructors or destructors")
KAPI_UNAVAILABLE(section, ".ctors", "constructors or destructors")
KAPI_UNAVAILABLE(section, ".dtors", "constructors or destructors")
KAPI_UNAVAILABLE(section, ".gcc_except_table", "exception tables")
