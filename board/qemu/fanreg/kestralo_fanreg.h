/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The emulated KESTRALO's fan control register: the byte that
 * kestralo_fanreg.ko keeps in a page of its own and exports.
 */
#ifndef KESTRALO_FANREG_H
#define KESTRALO_FANREG_H

#include <linux/types.h>

/* Where the board maps the register, physical and virtual. */
#define KESTRALO_FANREG_ADDR 0xFE8D0006UL

/*
 * Weak outside kestralo_fanreg.ko: brezlo.ko is built without that module's
 * symbols and names no dependency on it; the loader resolves it from the
 * module that the board has loaded.
 */
#ifdef KESTRALO_FANREG_MODULE
extern u8 *kestralo_fanreg;
extern unsigned long kestralo_fanreg_loads;
extern unsigned long kestralo_fanreg_stores;
#else
extern u8 *kestralo_fanreg __weak;
extern unsigned long kestralo_fanreg_loads __weak;
extern unsigned long kestralo_fanreg_stores __weak;
#endif

#endif /* KESTRALO_FANREG_H */
