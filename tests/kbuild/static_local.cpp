// rejects: needs the C++ runtime symbol __cxa_guard_acquire
// (flags: -fthreadsafe-statics)
// (2.6.18-era: skip: g++ 3.4 guards a local static without the C++ runtime, not thread-safe)
extern "C" int g(void);
int h();
int h() {
  static int v = g();
  return v;
}
