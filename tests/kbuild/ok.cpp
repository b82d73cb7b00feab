// accepted: our kernel interface, unwind tables and the stack protector
extern "C" void brezlo_kapi_memzero(void *, unsigned int);
extern "C" int brezlo_kapi_printk(const char *, ...);
extern "C" int ok(void);
extern "C" int ok(void) {
  char b[32];
  brezlo_kapi_memzero(b, sizeof(b));
  return brezlo_kapi_printk("%s", b);
}
