// The presentation of a reply: the value payload taken apart, the reply read
// as a number, the status register as words, the load as power, the alarm
// text. Input: the value payload (4 bytes of tick, the command, the reply).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "monitor/ReplyPresentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TPayload payload(data, data + size);
    TValueReply r;
    try {
        r = DecodeValuePayload(payload);
    } catch (const std::runtime_error&) {
        if (size >= 5) abort();  // only a payload without a command letter is refused
        return 0;
    }
    if (r.Reply.size() + 5 != size && r.Reply.size() + 6 != size) abort();

    const double value = ReplyValue(r.Reply);
    if (std::isnan(value)) abort();  // not a number reads as -1
    StatusRegisterText(r.Reply);
    const std::string words = StatusRegisterWords(r.Reply);
    if (words.size() > 8 * 40) abort();

    // The load of a unit rated at any of these powers.
    for (double rated : {0.0, 700.0, 1.0e308, -1.0}) {
        const auto text = LoadPowerText(rated, rated * 0.7, value);
        if (text && text->find(" VA / ") == std::string::npos) abort();
    }
    // Every double the reply's bytes can hold, not only those it reads as.
    if (r.Reply.size() >= sizeof(double)) {
        double raw = 0;
        std::memcpy(&raw, r.Reply.data(), sizeof raw);
        RoundHalfEvenText(raw);
        LoadPowerText(1000, 700, raw);
    }
    RoundHalfEvenText(value);
    ParameterLine(r.Reply, r.Reply, r.Reply);
    AlarmLine(uint8_t(r.Letter));
    return 0;
}
