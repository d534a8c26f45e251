/*
 * Seeds one generator at construction and draws durations from it under a lock, so tasks can share
 * the object.
 */
#include "base/random.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <chrono>
#include <exception>

namespace ravo {
namespace {

std::mt19937_64 seeded() {
    std::array<std::uint32_t, 8> words{};
    try {
        std::random_device dev;
        for (auto& w : words) w = dev();
    } catch (const std::exception&) {
        // No entropy device: the clock and the process id still tell processes apart.
        const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const auto steady = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
        // Replaces all eight words, including those read before the failure; the three not listed
        // become zero.
        words = {static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32),
                 static_cast<std::uint32_t>(steady), static_cast<std::uint32_t>(steady >> 32),
                 static_cast<std::uint32_t>(::getpid())};
    }
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
}

}  // namespace

Random::Random() : gen_(seeded()) {}

Duration Random::between(Duration lo, Duration hi) {
    // The distribution requires lo <= hi, so an empty or reversed range must leave here.
    if (hi <= lo) return lo;
    std::uniform_int_distribution<Duration::rep> dist(lo.count(), hi.count());
    // Drawing changes the generator's state, so concurrent draws must take turns.
    std::lock_guard lk(mu_);
    return Duration(dist(gen_));
}

}  // namespace ravo
