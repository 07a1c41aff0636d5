// ulmora-history-scene FILE DAYS [STEP_S]: a history of DAYS days up to now
// with two power failures in the last day (one of them a few minutes long)
// and a silence, for the screenshots and for trying the tab by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/HistoryScene.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE DAYS [STEP_S]\n", argv[0]);
        return 2;
    }
    constexpr int64_t kHour = THistoryStore::kHourMs;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    THistoryScene scene;
    scene.ToMs = now;
    scene.FromMs = now - std::atoi(argv[2]) * 24 * kHour;
    if (argc > 3) scene.StepMs = std::atoi(argv[3]) * 1000;
    scene.Failures = {{now - 17 * kHour, now - 17 * kHour + 4 * 60000},
                      {now - 5 * kHour - 20 * 60000, now - 5 * kHour}};
    scene.Silences = {{now - 11 * kHour, now - 10 * kHour}};
    FillHistoryScene(argv[1], scene);
    return 0;
}
