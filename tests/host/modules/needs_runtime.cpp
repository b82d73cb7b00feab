// Code that a kernel module must not contain: it needs the C++ runtime
// (operator new) and a constructor that the module loader never runs.
void *operator new(decltype(sizeof 0));

struct Widget {
  Widget();
  int value;
};

Widget::Widget() : value(1) {}

static Widget widget;

int *make_value() { return new int(widget.value); }
