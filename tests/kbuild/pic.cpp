// rejects: has relocations of type R_ARM_GOT_BREL
// (flags: -fPIC)
extern "C" int ext;
extern "C" int *p(void);
extern "C" int *p(void) { return &ext; }
