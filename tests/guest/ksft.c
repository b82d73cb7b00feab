/* The reporter of the board's test programs: see ksft.h. */
#include "ksft.h"

static void (*ksft_write)(const char *text, size_t len);
static struct ksft_count *ksft;
static void (*ksft_counted)(void);

void ksft_set_output(void (*write)(const char *text, size_t len), struct ksft_count *count,
		     void (*counted)(void))
{
	ksft_write = write;
	ksft = count;
	ksft_counted = counted;
}

/* ---- Text --------------------------------------------------------------- */

struct ksft_text {
	char *buf;
	size_t cap, len;
};

static void put_char(struct ksft_text *t, char c)
{
	if (t->len + 1 < t->cap)
		t->buf[t->len] = c;
	t->len++;
}

static void put_padded(struct ksft_text *t, const char *s, size_t n, size_t width, char pad)
{
	while (width-- > n)
		put_char(t, pad);
	while (n--)
		put_char(t, *s++);
}

static void put_number(struct ksft_text *t, unsigned long long u, int negative, unsigned base,
		       size_t width, char pad)
{
	char digits[24];
	size_t n = 0;

	do
		digits[sizeof(digits) - ++n] = "0123456789abcdef"[u % base];
	while ((u /= base) != 0);
	if (negative) {
		if (pad == '0') {
			put_char(t, '-');
			width = width ? width - 1 : 0;
		} else {
			digits[sizeof(digits) - ++n] = '-';
		}
	}
	put_padded(t, digits + sizeof(digits) - n, n, width, pad);
}

size_t ksft_vformat(char *buf, size_t cap, const char *fmt, va_list ap)
{
	struct ksft_text t = { buf, cap, 0 };

	for (; *fmt; fmt++) {
		size_t width = 0, precision = (size_t)-1;
		char pad = ' ';
		int longs = 0;
		unsigned long long u;
		long long v;
		const char *s;

		if (*fmt != '%') {
			put_char(&t, *fmt);
			continue;
		}
		if (*++fmt == '0') {
			pad = '0';
			fmt++;
		}
		for (; *fmt >= '0' && *fmt <= '9'; fmt++)
			width = width * 10 + (size_t)(*fmt - '0');
		if (*fmt == '.') {
			if (*++fmt == '*') {
				precision = (size_t)va_arg(ap, int);
				fmt++;
			} else {
				for (precision = 0; *fmt >= '0' && *fmt <= '9'; fmt++)
					precision = precision * 10 + (size_t)(*fmt - '0');
			}
		}
		for (; *fmt == 'l' || *fmt == 'z'; fmt++)
			longs += *fmt == 'z' ? (sizeof(size_t) == sizeof(long) ? 1 : 0) : 1;
		switch (*fmt) {
		case 'd':
		case 'i':
			v = longs > 1 ? va_arg(ap, long long)
			    : longs   ? va_arg(ap, long)
				      : va_arg(ap, int);
			u = v < 0 ? 0 - (unsigned long long)v : (unsigned long long)v;
			put_number(&t, u, v < 0, 10, width, pad);
			break;
		case 'u':
		case 'x':
			u = longs > 1 ? va_arg(ap, unsigned long long)
			    : longs   ? va_arg(ap, unsigned long)
				      : va_arg(ap, unsigned int);
			put_number(&t, u, 0, *fmt == 'x' ? 16 : 10, width, pad);
			break;
		case 'c':
			put_char(&t, (char)va_arg(ap, int));
			break;
		case 's':
			s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			for (u = 0; u < precision && s[u]; u++)
				;
			put_padded(&t, s, (size_t)u, width, ' ');
			break;
		case '%':
			put_char(&t, '%');
			break;
		default: /* not one of the reporter's: shown as it is */
			put_char(&t, '%');
			if (!*fmt)
				fmt--;
			else
				put_char(&t, *fmt);
		}
	}
	if (cap)
		buf[t.len < cap ? t.len : cap - 1] = '\0';
	return t.len;
}

static size_t ksft_format(char *buf, size_t cap, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
static size_t ksft_format(char *buf, size_t cap, const char *fmt, ...)
{
	va_list ap;
	size_t n;

	va_start(ap, fmt);
	n = ksft_vformat(buf, cap, fmt, ap);
	va_end(ap);
	return n;
}

/* ---- The stream --------------------------------------------------------- */

/* A piece of the stream: the prefix, then fmt's text, cut at 1 KiB. */
static void ksft_vprint(const char *prefix, const char *fmt, va_list ap)
{
	char line[1024];
	size_t n = 0;

	while (prefix[n] && n < sizeof(line) - 1) {
		line[n] = prefix[n];
		n++;
	}
	n += ksft_vformat(line + n, sizeof(line) - n, fmt, ap);
	if (ksft_write)
		ksft_write(line, n < sizeof(line) ? n : sizeof(line) - 1);
}

static void ksft_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void ksft_print(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	ksft_vprint("", fmt, ap);
	va_end(ap);
}

void ksft_print_header(void)
{
	ksft_print("TAP version 13\n");
}

void ksft_print_msg(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	ksft_vprint("# ", fmt, ap);
	va_end(ap);
}

/* One result: "ok N " or "not ok N ", the directive (" # SKIP"), then
 * fmt's text. */
static void ksft_result(int *count, const char *status, const char *directive, const char *fmt,
			va_list ap)
{
	char prefix[64];

	ksft->tests++;
	(*count)++;
	ksft_format(prefix, sizeof(prefix), "%s %d%s ", status, ksft->tests, directive);
	ksft_vprint(prefix, fmt, ap);
	if (ksft_counted)
		ksft_counted();
}

void ksft_test_result_pass(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	ksft_result(&ksft->passed, "ok", "", fmt, ap);
	va_end(ap);
}

void ksft_test_result_fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	ksft_result(&ksft->failed, "not ok", "", fmt, ap);
	va_end(ap);
}

void ksft_test_result_skip(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	ksft_result(&ksft->skipped, "ok", " # SKIP", fmt, ap);
	va_end(ap);
}

void ksft_print_bail(const char *fmt, ...)
{
	va_list ap;

	ksft->failed++;
	va_start(ap, fmt);
	ksft_vprint("Bail out! ", fmt, ap);
	va_end(ap);
	if (ksft_counted)
		ksft_counted();
}

void ksft_print_cnts(void)
{
	ksft_print("1..%d\n", ksft->tests);
	ksft_print("# Totals: pass:%d fail:%d xfail:0 xpass:0 skip:%d error:0\n", ksft->passed,
		   ksft->failed, ksft->skipped);
}
