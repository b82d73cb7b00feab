// rejects: needs strcpy, which is not part of our kernel interface
extern "C" char *strcpy(char *, const char *);
extern "C" void c(char *a);
extern "C" void c(char *a) { strcpy(a, "x"); }
