// rejects: needs __aeabi_uldivmod, which this kernel does not export
extern "C" unsigned long long d(unsigned long long a, unsigned long long b);
extern "C" unsigned long long d(unsigned long long a, unsigned long long b) { return a / b; }
