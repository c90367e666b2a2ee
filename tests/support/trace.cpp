// SPDX-License-Identifier: MIT
#include "trace.h"

#include <atomic>

namespace {

// Each event claims a slot with an atomic add, so concurrent calls write different slots; events
// past the capacity are dropped, though the counter still rises and trace_peek has to clamp it.
constexpr long trace_capacity = 1L << 20;
int events[trace_capacity];
std::atomic<long> used{0};

}  // namespace

void trace(int event) {
    long slot = used.fetch_add(1, std::memory_order_relaxed);
    if (slot < trace_capacity) {
        events[slot] = event;
    }
}

std::vector<int> trace_peek() {
    long n = used.load();
    if (n > trace_capacity) {
        n = trace_capacity;
    }
    return std::vector<int>(events, events + n);
}

std::vector<int> trace_take() {
    std::vector<int> out = trace_peek();
    used.store(0);
    return out;
}
