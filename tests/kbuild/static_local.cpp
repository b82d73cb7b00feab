// rejects: needs the C++ runtime symbol __cxa_guard_acquire
// (flags: -fthreadsafe-statics)
extern "C" int g(void);
int h();
int h() {
  static int v = g();
  return v;
}
