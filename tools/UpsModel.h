// The simulated UPS: a 230 V, 1000 VA smart UPS that answers the one-character
// protocol, lets its live values drift, and can run a power-failure cycle.
// Pure logic: the simulator program feeds it bytes and writes what it answers.
#pragma once

#include <cstdint>
#include <random>
#include <string>

class TUpsModel {
public:
    explicit TUpsModel(uint32_t seed = 1);

    // The reply (with its CR LF) to one received byte; empty for none. Dumb
    // until "Y", as a real unit powers up.
    std::string OnByte(uint8_t byte, double nowSec);
    // Alert characters that the power-failure cycle sends unprompted now.
    std::string TakeAlerts(double nowSec);

    void SetDemo(bool on, double nowSec);
    bool Demo() const { return FDemo; }
    bool Smart() const { return FSmart; }

    // Phase lengths of the power-failure cycle, in seconds.
    double OnLineSec = 8;
    double OnBatterySec = 12;
    double LowBatteryAfterSec = 7;

    static const char* const kModel;
    static const char* const kAlertChars;

private:
    enum class TPhase { OnLine, OnBattery, LowBattery };
    void Advance(double nowSec);
    std::string Format(const char* fmt, double v) const;
    double Drift(double& value, double step, double lo, double hi);

    std::mt19937 FRandom;
    bool FSmart = false;
    bool FDemo = false;
    TPhase FPhase = TPhase::OnLine;
    double FPhaseStart = 0;
    double FLastAdvance = 0;
    std::string FPendingAlerts;
    double FRechargedAt = 0;  // when "+" follows a "$" after a low battery, 0 for never
    static constexpr double kRechargeNoticeSec = 3;
    double FLine = 229.3, FOut = 229.6, FFreq = 50.0, FBattery = 27.6, FLoad = 32.0;
    double FTemp = 31.0, FCharge = 100.0, FMaxLine = 229.3, FMinLine = 229.3;
};
