/* SPDX-License-Identifier: MIT */
/* The control: a shared object with nothing in it but one datum (C has no
 * empty translation unit), preloaded to show what any extra object costs a
 * fork. */
int bench_empty_object;
