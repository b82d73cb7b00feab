/* The cases of brezlo-test, by what they exercise, each file's own. */
#ifndef BREZLO_TEST_CASES_H
#define BREZLO_TEST_CASES_H

/* writes.c: control writes, from the shared table (tests/cases) and from
 * buffers that end in an unreadable page; what a write leaves behind. */
void control_writes(const char *table);
void unreadable_writes(void);
void leftover_text(const void *name);
void digits_end_at_limit(const void *name);
void position_untouched(const void *name);

/* reads.c: the status line, in one read and in pieces, again after a seek,
 * after a write through the same open. */
void status_lines(void);
void small_reads(const void *name);
void resample_after_seek(const void *name);
void write_before_read(const void *name);

/* register.c: the module's loads and stores of the register, where the
 * board counts them. */
int have_access_counts(void);
void register_accesses(const void *name);

/* permissions.c: what the user nobody may open. */
void permissions(const void *name);

/* stress.c: processes writing and reading at once while mask changes. */
#define STRESS_MAX 32
void stress(int processes, int seconds);

/* inject.c: writes under injected user-copy faults; an open whose
 * allocation fails. */
int have_fail_usercopy(void);
void inject(void);
int have_failslab(void);
void failed_open(const void *name);
int have_fail_single_open(void);
void failed_open_on_request(const void *name);

#endif /* BREZLO_TEST_CASES_H */
