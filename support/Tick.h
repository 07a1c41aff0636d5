// The 32-bit millisecond tick: milliseconds since system start, wrapping at 2^32.
//
// Everything that measures time in milliseconds reads GetTickCount(). Tests put
// their own source in place with SetTickSource() to cross the 2^32 wrap or to
// step time by hand or to run it faster than the clock. Thread-safe: the
// source pointer is atomic.
#pragma once

#include <cstdint>

class ITickSource {
public:
    virtual ~ITickSource() = default;
    virtual uint32_t Now() = 0;
    // The real milliseconds that a span of `ticks` of this source lasts, for
    // a wait that must end when the source has moved that far: the same
    // number for a source that runs with the clock.
    virtual uint32_t RealMs(uint32_t ticks) { return ticks; }
};

// The current tick from the installed source, or from the monotonic clock
// (CLOCK_MONOTONIC, which counts from boot) when none is installed.
uint32_t GetTickCount();

// How long a wait of `ticks` lasts in real milliseconds under the installed
// source; the ticks themselves under the monotonic clock.
uint32_t RealMsOfTicks(uint32_t ticks);

// Installs a source (nullptr puts the monotonic clock back). The caller keeps
// ownership and must keep the source alive while it is installed.
void SetTickSource(ITickSource* source);

// Elapsed time from tick `from` to tick `to`: the 32-bit difference read as
// signed and made positive, so the counter's wrap is harmless.
uint32_t TickElapsed(uint32_t from, uint32_t to);
