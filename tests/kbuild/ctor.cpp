// rejects: has constructors or destructors (.init_array)
// (2.6.18-era: rejects: has constructors or destructors (.ctors))
extern "C" int f(void);
struct A {
  A() : x(f()) {}
  int x;
};
A a;
