// SPDX-License-Identifier: MIT
// The registry only grows and cannot be emptied, so every test that records
// handlers needs a process of its own; ctest runs each test that way. The
// fixture refuses to run a second test in one process rather than let it see
// another test's handlers, and arms an alarm so that a hang kills the test.
#ifndef PTFORK_TESTS_FRESH_H
#define PTFORK_TESTS_FRESH_H

#include <gtest/gtest.h>
#include <unistd.h>

#include "trace.h"

inline int tests_in_this_process = 0;

struct FreshRegistry : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(tests_in_this_process++, 0)
            << "each test needs a fresh registry: run one test per process (ctest does)";
        alarm(120);
        trace_take();
    }
    void TearDown() override { alarm(0); }
};

#endif
