// rejects: needs __aeabi_uldivmod, which this kernel does not export
// (2.6.18-era: rejects: needs __udivdi3, which is not part of our kernel interface)
extern "C" unsigned long long d(unsigned long long a, unsigned long long b);
extern "C" unsigned long long d(unsigned long long a, unsigned long long b) { return a / b; }
