// Test stand-in for the millisecond tick: time moves only when the test says.
// Install it with SetTickSource(&tick) and put the clock back with
// SetTickSource(nullptr) before it goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/Tick.h"

class TStepTick : public ITickSource {
public:
    explicit TStepTick(uint32_t start = 1000) : Value(start) {}
    uint32_t Now() override { return Value; }
    std::atomic<uint32_t> Value;
};
