/*
 * Reads nanoseconds from the installed source or, without one, from CLOCK_MONOTONIC. Readers load
 * a raw pointer atomically, while a separate shared_ptr owns the source behind it.
 */
#include "host/media/HostClock.h"

#include <time.h>

#include <atomic>

namespace host::media {
namespace {

std::uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Written only by install(), before the clock is used from several threads.
std::shared_ptr<ClockSource>& installedSource() {
    static std::shared_ptr<ClockSource> source;
    return source;
}
std::atomic<ClockSource*> currentSource{nullptr};

}  // namespace

std::uint64_t HostClock::nowNs() {
    ClockSource* source = currentSource.load(std::memory_order_acquire);
    return source != nullptr ? source->nowNs() : monotonicNs();
}

Time HostClock::currentTime() {
    return Time::make(static_cast<std::int64_t>(nowNs()), 1'000'000'000);
}

void HostClock::install(std::shared_ptr<ClockSource> source) {
    // The pointer must be read before the move empties source, and switched before the assignment
    // below can destroy the previous source.
    currentSource.store(source.get(), std::memory_order_release);
    installedSource() = std::move(source);
}

}  // namespace host::media
