// The data side of a trend graph, free of any GUI: date-times, the bounded
// ring of time-stamped values, and the mapping between data and pixels.
//
// Thread: a TGraphHistory belongs to its graph panel and is used on the GUI
// thread only. The date-time source pointer is atomic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Date-time: local wall-clock time in days since 1899-12-30 00:00, the fraction
// being the time of day; s seconds are s / 86400.
inline constexpr double kSecondsPerDay = 86400.0;

class IDateTimeSource {
public:
    virtual ~IDateTimeSource() = default;
    virtual double Now() = 0;
};

// The current local date-time from the installed source, or from the system
// clock when none is installed.
double NowDateTime();

// Installs a source (nullptr puts the system clock back). The caller keeps
// ownership and must keep the source alive while it is installed.
void SetDateTimeSource(IDateTimeSource* source);

// The time of day of a date-time as "h:nn:ss": 24-hour clock, hour without a
// leading zero. Rounded to the millisecond first, then the seconds are cut,
// so 23:59:59.9996 reads "0:00:00". A non-finite date-time reads "?".
std::string FormatTimeText(double dateTime);

struct TGraphSample {
    double Value;
    double Time;  // date-time when the value was added
};

// Ring of the last samples of one parameter. N slots are allocated at
// construction and never again. The held samples run from FOldestIndex forward
// (wrapping from N-1 to 0) up to but not including FWriteIndex, so at most
// N-1 are held and one slot is always free; the ring is empty exactly when
// the two indices are equal.
class TGraphHistory {
public:
    // A size below 1 is taken as 1: such a ring never holds a sample, while
    // LastSample still follows every AddValue.
    explicit TGraphHistory(int32_t historySize);

    // Constant time, no allocation; drops the oldest sample when full.
    void AddValue(double value, double now);
    // Empties the ring; slot contents, LastSample and HasValue stay.
    void ClearHistory();

    bool Empty() const { return FWriteIndex == FOldestIndex; }
    int32_t HeldCount() const;
    int32_t Next(int32_t slot) const { return slot + 1 > Size() - 1 ? 0 : slot + 1; }
    int32_t Previous(int32_t slot) const { return slot - 1 < 0 ? Size() - 1 : slot - 1; }

    // Slot of the first held sample, going forward from the oldest, whose time
    // is at or after timeFrom; -1 when none qualifies.
    int32_t FirstAtOrAfter(double timeFrom) const;
    // Going backward from the newest held sample: the slot of the first one
    // whose time is at or before timeTo. The walk stops at `first` (a slot
    // that FirstAtOrAfter returned), which is then the answer.
    int32_t LastAtOrBefore(double timeTo, int32_t first) const;

    int32_t Size() const { return int32_t(FSamples.size()); }
    const std::vector<TGraphSample>& Samples() const { return FSamples; }
    const TGraphSample& Sample(int32_t slot) const { return FSamples[size_t(slot)]; }
    int32_t WriteIndex() const { return FWriteIndex; }
    int32_t OldestIndex() const { return FOldestIndex; }
    const TGraphSample& LastSample() const { return FLastSample; }
    bool HasValue() const { return FHasValue; }

private:
    std::vector<TGraphSample> FSamples;
    int32_t FWriteIndex = 0;
    int32_t FOldestIndex = 0;
    TGraphSample FLastSample{-1.0, 0.0};
    bool FHasValue = false;
};

// The mapping between data and the pixels of a Width x Height plot surface.
// Pixels are rounded to the nearest integer, halves to even. Coordinates far
// off the surface (beyond kFarPixel) are pinned there rather than overflow;
// that far out, the visible part of a line towards them moves by well under
// a pixel.
struct TGraphMapping {
    static constexpr int kFarPixel = 1 << 28;

    double TimeFrom;
    double TimeTo;
    double ValueMin;
    double ValueMax;
    int Width;
    int Height;

    // A window of zero or negative length has no time axis: nothing can be
    // placed on it, and every pixel column reads as TimeFrom.
    bool HasTimeAxis() const { return TimeTo - TimeFrom > 0; }
    // Only for HasTimeAxis().
    int X(double time) const;
    // Only for a positive value range.
    int Y(double value) const;
    // The inverse, without rounding: column x covers up to TimeAt(x), so the
    // last column (Width - 1) reads TimeTo; row 0 reads ValueMax and row
    // Height reads ValueMin. An empty surface reads TimeFrom and ValueMin.
    double TimeAt(int x) const;
    double ValueAt(int y) const;
};

// The pixels of one trace line on a width x height surface, handed to
// plot(x, y) in order: from (x0, y0), which is included, towards (x1, y1),
// which is not, one pixel per step along the longer axis with the other
// coordinate rounded to the nearest pixel (halves away from the start).
// A zero-length line has no pixels. Pixels off the surface are left out and
// only the steps that can reach the surface are walked, so a line towards a
// far point costs no more than one across the surface. Coordinates within
// +-TGraphMapping::kFarPixel.
template <class TPlot>
void ForEachLinePixel(int x0, int y0, int x1, int y1, int width, int height, TPlot&& plot) {
    const int64_t dx = int64_t(x1) - x0;
    const int64_t dy = int64_t(y1) - y0;
    const bool xMajor = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
    const int64_t majorDelta = xMajor ? dx : dy;
    const int64_t minorDelta = xMajor ? dy : dx;
    const int64_t steps = majorDelta < 0 ? -majorDelta : majorDelta;
    if (steps == 0) return;
    const int64_t major0 = xMajor ? x0 : y0;
    const int64_t minor0 = xMajor ? y0 : x0;
    const int64_t majorSize = xMajor ? width : height;
    const int64_t minorSize = xMajor ? height : width;
    const int64_t direction = majorDelta > 0 ? 1 : -1;
    // Steps i whose major coordinate major0 + direction * i is on the surface.
    int64_t first = direction > 0 ? -major0 : major0 - (majorSize - 1);
    int64_t last = direction > 0 ? majorSize - 1 - major0 : major0;
    if (first < 0) first = 0;
    if (last > steps - 1) last = steps - 1;
    for (int64_t i = first; i <= last; ++i) {
        // minorDelta * i / steps rounded, halves away from zero; |2 * product|
        // stays below 2^61 for coordinates within kFarPixel.
        const int64_t twice = 2 * minorDelta * i;
        const int64_t offset =
            twice >= 0 ? (twice + steps) / (2 * steps) : -((-twice + steps) / (2 * steps));
        const int64_t minor = minor0 + offset;
        if (minor < 0 || minor >= minorSize) continue;
        const int64_t major = major0 + direction * i;
        if (xMajor)
            plot(int(major), int(minor));
        else
            plot(int(minor), int(major));
    }
}
