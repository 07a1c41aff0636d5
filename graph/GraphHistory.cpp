#include "graph/GraphHistory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

std::atomic<IDateTimeSource*> g_source{nullptr};

// 1970-01-01 counted from 1899-12-30.
constexpr int64_t kUnixEpochDays = 25569;
constexpr int64_t kMsPerDay = 86400000;

double SystemNowDateTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const int64_t localSeconds = int64_t(ts.tv_sec) + local.tm_gmtoff;
    // Whole days and the second of the day apart, so the fraction keeps its
    // precision; the division rounds towards minus infinity.
    int64_t days = localSeconds / 86400;
    if (localSeconds % 86400 < 0) --days;
    const int64_t secondOfDay = localSeconds - days * 86400;
    return double(kUnixEpochDays + days) +
           (double(secondOfDay) + double(ts.tv_nsec) / 1e9) / kSecondsPerDay;
}

// Rounded, then pinned to +-kFarPixel (NaN counts as far above / far left).
int ToPixel(double pixel) {
    if (std::isnan(pixel)) return -TGraphMapping::kFarPixel;
    const double far = TGraphMapping::kFarPixel;
    return int(std::clamp(std::nearbyint(pixel), -far, far));
}

}  // namespace

double NowDateTime() {
    IDateTimeSource* source = g_source.load(std::memory_order_acquire);
    return source ? source->Now() : SystemNowDateTime();
}

void SetDateTimeSource(IDateTimeSource* source) {
    g_source.store(source, std::memory_order_release);
}

std::string FormatTimeText(double dateTime) {
    if (!std::isfinite(dateTime)) return "?";
    // The time of day is the fraction's magnitude, also before the epoch.
    const double fraction = std::fabs(dateTime - std::trunc(dateTime));
    int64_t ms = int64_t(std::llround(fraction * double(kMsPerDay)));
    if (ms >= kMsPerDay) ms -= kMsPerDay;
    const int64_t seconds = ms / 1000;
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d:%02d", int(seconds / 3600), int(seconds / 60 % 60),
                  int(seconds % 60));
    return text;
}

TGraphHistory::TGraphHistory(int32_t historySize)
    : FSamples(size_t(std::max(historySize, 1)), TGraphSample{0.0, 0.0}) {}

void TGraphHistory::AddValue(double value, double now) {
    FLastSample = {value, now};
    FHasValue = true;
    FSamples[size_t(FWriteIndex)] = FLastSample;
    // Advance and wrap the write index before comparing it with the oldest:
    // that order is what keeps one slot free.
    ++FWriteIndex;
    if (FWriteIndex > Size() - 1) FWriteIndex = 0;
    if (FWriteIndex == FOldestIndex) ++FOldestIndex;
    if (FOldestIndex > Size() - 1) FOldestIndex = 0;
}

void TGraphHistory::ClearHistory() {
    FWriteIndex = 0;
    FOldestIndex = 0;
}

int32_t TGraphHistory::HeldCount() const { return (FWriteIndex - FOldestIndex + Size()) % Size(); }

int32_t TGraphHistory::FirstAtOrAfter(double timeFrom) const {
    for (int32_t slot = FOldestIndex; slot != FWriteIndex; slot = Next(slot))
        if (Sample(slot).Time >= timeFrom) return slot;
    return -1;
}

int32_t TGraphHistory::LastAtOrBefore(double timeTo, int32_t first) const {
    int32_t slot = Previous(FWriteIndex);
    while (slot != first && !(Sample(slot).Time <= timeTo)) slot = Previous(slot);
    return slot;
}

int TGraphMapping::X(double time) const {
    return ToPixel((time - TimeFrom) * Width / (TimeTo - TimeFrom));
}

int TGraphMapping::Y(double value) const {
    return ToPixel(Height - std::nearbyint((value - ValueMin) * Height / (ValueMax - ValueMin)));
}

double TGraphMapping::TimeAt(int x) const {
    if (Width <= 0 || !HasTimeAxis()) return TimeFrom;
    return TimeFrom + (TimeTo - TimeFrom) * (double(x) + 1) / Width;
}

double TGraphMapping::ValueAt(int y) const {
    if (Height <= 0) return ValueMin;
    return ValueMin + (ValueMax - ValueMin) * (double(Height) - y) / Height;
}
