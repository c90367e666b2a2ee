/* SPDX-License-Identifier: MIT */
/* Shows the fork-handler rules at work.
 *
 * Two libraries register handlers; one of their prepare handlers registers a
 * third set while fork is running. The child prints what ran in it, then the
 * parent, after waiting for the child, prints what ran in it. */
#include <ptfork.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_STEPS 32

static const char *steps[MAX_STEPS];
static int step_count;

static void step(const char *what) {
    if (step_count < MAX_STEPS) {
        steps[step_count++] = what;
    }
}

static void prepare_1(void) {
    step("prepare 1 (first registration)");
}
static void parent_1(void) {
    step("parent 1");
}
static void child_1(void) {
    step("child 1");
}
static void prepare_2(void) {
    step("prepare 2 (second registration)");
}
static void parent_2(void) {
    step("parent 2");
}
static void child_2(void) {
    step("child 2");
}
static void prepare_3(void) {
    step("prepare 3 (recorded during fork)");
}
static void parent_3(void) {
    step("parent 3 (recorded during fork)");
}
static void child_3(void) {
    step("child 3 (recorded during fork)");
}

/* Records a third set the first time it runs. Its prepare handler stands in
 * front of the list this fork already started from, so it waits for the next
 * fork; its parent and child handlers go to the ends of lists that this fork
 * has yet to walk, so they run now. */
static void prepare_2_and_register(void) {
    static int registered;
    prepare_2();
    if (!registered) {
        registered = 1;
        step("  ... prepare 2 records set 3");
        if (pthread_atfork(prepare_3, parent_3, child_3) != 0) {
            step("  ... recording set 3 failed");
        }
    }
}

static void print_steps(const char *who) {
    printf("%s:\n", who);
    for (int i = 0; i < step_count; i++) {
        printf("  %2d. %s\n", i + 1, steps[i]);
    }
    fflush(stdout);
}

static int fork_once(const char *title) {
    printf("== %s ==\n", title);
    fflush(stdout);
    step_count = 0;
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        print_steps("in the child");
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the child did not finish cleanly\n");
        return 1;
    }
    print_steps("in the parent");
    return 0;
}

int main(void) {
    if (pthread_atfork(prepare_1, parent_1, child_1) != 0 ||
        __pthread_atfork(prepare_2_and_register, parent_2, child_2) != 0) {
        fprintf(stderr, "registration failed\n");
        return EXIT_FAILURE;
    }
    printf("Prepare handlers run newest first; parent and child handlers oldest first.\n\n");
    if (fork_once("first fork: set 3 is recorded while it runs") != 0) {
        return EXIT_FAILURE;
    }
    printf("\n");
    if (fork_once("second fork: set 3 takes part from the start") != 0) {
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
