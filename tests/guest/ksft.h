/*
 * The reporter of the board's test programs, brezlo-test and the era
 * board's init (era_init.c), with the interface and the output of the
 * kernel's selftests (tools/testing/selftests/kselftest.h): "TAP version
 * 13", "ok N name", "not ok N name" after the reason on "# " lines
 * (ksft_print_msg), "ok N # SKIP reason", at the end the plan and the
 * totals line.  Freestanding, as the era board's init is: it formats its
 * own text (the conversions of printf that the programs use: d, i, u, x, c,
 * s and %, with the flag 0, a width, a precision for s, and the lengths l,
 * ll and z) and writes it through the function that its program gives.
 */
#ifndef BREZLO_TEST_KSFT_H
#define BREZLO_TEST_KSFT_H

#include <stdarg.h>
#include <stddef.h>

/* The count of a stream, where the program keeps it: in memory that its
 * processes share, for one whose cases run in processes of their own. */
struct ksft_count {
	int tests, passed, failed, skipped;
};

/* Where the reporter writes and counts, which each program sets first:
 * write(text, length) writes a piece of the stream; counted(), where not
 * NULL, is called after each result. */
void ksft_set_output(void (*write)(const char *text, size_t len), struct ksft_count *count,
		     void (*counted)(void));

void ksft_print_header(void);
void ksft_print_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ksft_test_result_pass(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ksft_test_result_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ksft_test_result_skip(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define ksft_test_result(condition, fmt, ...)                      \
	do {                                                       \
		if (condition)                                     \
			ksft_test_result_pass(fmt, ##__VA_ARGS__); \
		else                                               \
			ksft_test_result_fail(fmt, ##__VA_ARGS__); \
	} while (0)
/* "Bail out! " and the text: the program cannot go on; counted as a
 * failure. */
void ksft_print_bail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The plan and the totals. */
void ksft_print_cnts(void);
/* What the reporter's text would be: at most cap - 1 bytes of it in buf,
 * and a terminating zero; its whole length. */
size_t ksft_vformat(char *buf, size_t cap, const char *fmt, va_list ap);

#endif /* BREZLO_TEST_KSFT_H */
