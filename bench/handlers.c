/* SPDX-License-Identifier: MIT */
/* An empty handler in a shared object of its own, built twice (a and b, each
 * naming its handler), so that a registration's handler lives outside the
 * main program. */
void BENCH_HANDLER(void);

void BENCH_HANDLER(void) {
    __asm__ volatile("");
}
