/*
 * A stand-in for the fan control register on today's kernels, for a board
 * whose kernel does not map the register at the module's address: a byte
 * that the module reaches in place, through kapi_io_standin.  An object of
 * the build for such a board defines it (the emulated board's:
 * board/qemu/fanreg/kestralo_standin.c), and the build gives the register's
 * address as KAPI_IO_STANDIN.  Only that address reaches the byte (the
 * module's addresses are constants, so the test is the compiler's); any
 * other is a fault, which miss reports.  Where the build asks for it
 * (KAPI_IO_STANDIN_RECORD), each load and store is recorded too, with its
 * byte, for the board's tests to count.  Included by kapi/today.h.
 */
#ifndef KAPI_STANDIN_H
#define KAPI_STANDIN_H

struct kapi_io_standin {
	u8 *const *byte;
	void (*miss)(const void *addr);
	void (*record)(int store, u8 value);
};

KAPI_EXTERN_C const struct kapi_io_standin kapi_io_standin;

#ifndef KAPI_LINUX_BINDING
static inline u8 __raw_readb(const volatile void __iomem *addr)
{
	if ((unsigned long)addr == (unsigned long)(KAPI_IO_STANDIN)) {
		u8 value = *(const volatile u8 *)*kapi_io_standin.byte;

#ifdef KAPI_IO_STANDIN_RECORD
		kapi_io_standin.record(0, value);
#endif
		return value;
	}
	kapi_io_standin.miss((const void *)addr);
	return 0xff;
}

static inline void __raw_writeb(u8 value, volatile void __iomem *addr)
{
	if ((unsigned long)addr == (unsigned long)(KAPI_IO_STANDIN)) {
		*(volatile u8 *)*kapi_io_standin.byte = value;
#ifdef KAPI_IO_STANDIN_RECORD
		kapi_io_standin.record(1, value);
#endif
	} else {
		kapi_io_standin.miss((const void *)addr);
	}
}
#endif

#endif /* KAPI_STANDIN_H */
