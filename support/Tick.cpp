#include "support/Tick.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace {
std::atomic<ITickSource*> g_source{nullptr};

uint32_t MonotonicTick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms);
}
}  // namespace

uint32_t GetTickCount() {
    ITickSource* source = g_source.load(std::memory_order_acquire);
    return source ? source->Now() : MonotonicTick();
}

uint32_t RealMsOfTicks(uint32_t ticks) {
    ITickSource* source = g_source.load(std::memory_order_acquire);
    return source ? source->RealMs(ticks) : ticks;
}

void SetTickSource(ITickSource* source) { g_source.store(source, std::memory_order_release); }

uint32_t TickElapsed(uint32_t from, uint32_t to) {
    const int64_t diff = int32_t(to - from);
    return uint32_t(std::llabs(diff));
}
