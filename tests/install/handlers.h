/* SPDX-License-Identifier: MIT */
/* Two handler triples that write their letters in the order they run, for
 * the programs that check the installed and packaged library: P and p are
 * the prepare handlers, A and a the parent's, C and c the new process's. */
#ifndef PTFORK_TESTS_INSTALL_HANDLERS_H
#define PTFORK_TESTS_INSTALL_HANDLERS_H

static char order[16];
static int used;

static void note(char c) {
    order[used++] = c;
}
static void p1(void) {
    note('p');
}
static void p2(void) {
    note('P');
}
static void a1(void) {
    note('a');
}
static void a2(void) {
    note('A');
}
static void c1(void) {
    note('c');
}
static void c2(void) {
    note('C');
}

#endif
