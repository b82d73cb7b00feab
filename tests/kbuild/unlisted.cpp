// rejects: needs brezlo_kapi_memzero, which is not part of our kernel interface
// A service that our kernel interface no longer has, called by its old link
// name.
extern "C" void brezlo_kapi_memzero(void *, unsigned int);
extern "C" int gone(void);
extern "C" int gone(void) {
  char b[32];
  brezlo_kapi_memzero(b, sizeof(b));
  return b[0];
}
