// Random waits for what a whole fleet does after the same event (a worker restart, a
// site's power coming back): drawn, the devices spread out instead of arriving at once.
#pragma once

#include <mutex>
#include <random>

#include "base/context.h"

namespace ravo {

// A random source shared by the tasks of one process.
class Random {
public:
    // Seeded from the system's entropy, so that two processes started in the same
    // microsecond draw apart.
    Random();
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    // A duration drawn evenly from [lo, hi], both ends included; `lo` when hi <= lo.
    Duration between(Duration lo, Duration hi);

private:
    std::mutex mu_;
    std::mt19937_64 gen_;  // guarded by mu_
};

}  // namespace ravo
