/* SPDX-License-Identifier: MIT */
/* An allocator that never reuses memory, and can serve one block where the
 * test wants it (`served`, taken by the next malloc): a bump pointer over a
 * static arena of OWN_ALLOCATOR_BYTES, each block preceded by its size. A
 * program that includes this exports it to the library, in every linking,
 * so that the test can place a registration's block on a page it traps.
 * It counts the blocks it serves (`own_blocks`), and runs a hook of the
 * test's at malloc's entry (`own_malloc_entered`), as if a signal came
 * there. Included once, by the program's own source. */
#ifndef PTFORK_TEST_OWN_ALLOCATOR_H
#define PTFORK_TEST_OWN_ALLOCATOR_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef OWN_ALLOCATOR_BYTES
#error "the program says how large its arena is"
#endif

static _Alignas(64) char arena[OWN_ALLOCATOR_BYTES];
static size_t arena_used;
static void *served; /* the next malloc's block, once */
static unsigned long own_blocks;
static void (*volatile own_malloc_entered)(void);

static void *bump(size_t size, size_t align) {
    __atomic_fetch_add(&own_blocks, 1, __ATOMIC_RELAXED);
    size_t header = align > 16 ? align : 16;
    size_t need = (header + size + 15) & ~(size_t)15;
    for (;;) {
        size_t at = __atomic_load_n(&arena_used, __ATOMIC_RELAXED);
        size_t start = (at + header + align - 1) / align * align - header;
        if (start + need > sizeof arena) {
            errno = ENOMEM;
            return NULL;
        }
        if (__atomic_compare_exchange_n(&arena_used, &at, start + need, 0, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            char *block = arena + start + header;
            memcpy(block - sizeof size, &size, sizeof size);
            return block;
        }
    }
}

void *malloc(size_t size) {
    void (*hook)(void) = own_malloc_entered;
    if (hook != NULL) {
        hook();
    }
    void *mine = __atomic_exchange_n(&served, NULL, __ATOMIC_SEQ_CST);
    return mine != NULL ? mine : bump(size, 16);
}

void free(void *block) {
    (void)block;
}

void *calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    return bump(count * size, 16); /* the arena is never reused: still zero */
}

void *realloc(void *block, size_t size) {
    void *moved = bump(size, 16);
    if (moved != NULL && block != NULL) {
        size_t old;
        memcpy(&old, (char *)block - sizeof old, sizeof old);
        memcpy(moved, block, old < size ? old : size);
    }
    return moved;
}

void *memalign(size_t align, size_t size) {
    return bump(size, align < 16 ? 16 : align);
}

void *aligned_alloc(size_t align, size_t size) {
    return memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size) {
    void *block = memalign(align, size);
    if (block == NULL) {
        return ENOMEM;
    }
    *out = block;
    return 0;
}

size_t malloc_usable_size(void *block) {
    size_t size = 0;
    if (block != NULL) {
        memcpy(&size, (char *)block - sizeof size, sizeof size);
    }
    return size;
}

#endif
