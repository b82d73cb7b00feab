// rejects: has constructors or destructors (.init_array)
extern "C" int f(void);
struct A {
  A() : x(f()) {}
  int x;
};
A a;
