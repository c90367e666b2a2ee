/* A program that links only a library that links this library: the C library
 * comes before ours in its lookup order. Prints which library the middle
 * library's pthread_atfork and fork belong to. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <unistd.h>

void middle_where(int (**atfork)(void (*)(void), void (*)(void), void (*)(void)),
                  pid_t (**duplicate)(void));

typedef int (*atfork_fn)(void (*)(void), void (*)(void), void (*)(void));
typedef pid_t (*fork_fn)(void);

/* The file that holds the function at `code` (as a pointer's bytes, since C
 * has no conversion from function to object pointers), by its base name. */
static const char *owner(const void *code) {
    void *address = NULL;
    memcpy(&address, code, sizeof address);
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL) {
        return "?";
    }
    const char *slash = strrchr(info.dli_fname, '/');
    return slash != NULL ? slash + 1 : info.dli_fname;
}

int main(void) {
    atfork_fn atfork = NULL;
    fork_fn duplicate = NULL;
    middle_where(&atfork, &duplicate);
    printf("middle binds: %s %s\n", owner(&atfork), owner(&duplicate));
    return 0;
}
