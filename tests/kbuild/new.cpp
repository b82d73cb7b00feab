// rejects: needs the C++ runtime symbol _Znwj
struct B {
  int x;
};
B *make() { return new B; }
