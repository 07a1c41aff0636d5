// ulmora-monitor --ups-off [FLAG]: the last word to the UPS, at the very end of
// a halt (the package's system-shutdown hook runs it). When the monitor has
// shut this machine down on battery with [shutdown] UpsOff=1, it left a flag
// file naming the port; then the UPS gets the soft shutdown "S": it switches
// its load off after its grace delay, and on again when the line power
// returns, so that the machine starts again by itself. Without the flag, on
// line power, or with any doubt (no answer, an answer that is not what it
// should be, a flag older than kMaxFlagAgeSeconds), nothing is sent.
//
// This is the only state-changing command the program ever sends, and only
// from here.
#pragma once

#include <string>

constexpr int kMaxFlagAgeSeconds = 60 * 60;

// Returns 0 when it did what the flag and the UPS called for (sending nothing
// included), 1 when it could not talk to the UPS. Every step is told on
// standard error and in the kernel's log.
int RunUpsOff(const std::string& flagFile);
