// rejects: needs the C++ runtime symbol _Znwj
struct B {
  int x;
};
B *make();
B *make() { return new B; }
