// ulmora-history-scene FILE DAYS: a history of DAYS days up to now, every
// ten minutes but every ten seconds in the last two days, with two power
// failures in the last day (one of them a few minutes long) and an hour's
// silence, for the screenshots and for trying the tab by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/HistoryScene.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: %s FILE DAYS\n", argv[0]);
        return 2;
    }
    constexpr int64_t kHour = THistoryStore::kHourMs;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t recent = now - 48 * kHour;
    THistoryScene scene;
    scene.FromMs = now - std::atoi(argv[2]) * 24 * kHour;
    if (scene.FromMs < recent) {
        scene.ToMs = recent;
        scene.StepMs = 10 * 60 * 1000;
        FillHistoryScene(argv[1], scene);
        scene.FromMs = recent;
        scene.BatteryEvents = false;  // told once, at the start
    }
    scene.ToMs = now;
    scene.StepMs = 10 * 1000;
    scene.Failures = {{now - 17 * kHour, now - 17 * kHour + 4 * 60000},
                      {now - 5 * kHour - 20 * 60000, now - 5 * kHour}};
    scene.Silences = {{now - 11 * kHour, now - 10 * kHour}};
    FillHistoryScene(argv[1], scene);
    return 0;
}
