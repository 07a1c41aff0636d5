#include "tools/UpsModel.h"

#include <algorithm>
#include <cstdio>

const char* const TUpsModel::kModel = "SMART-UPS 1000";
const char* const TUpsModel::kAlertChars = "!$%+?=#|";

namespace {
// The commands this unit reports in its reply to "a" (Ctrl-A is code 1).
const std::string kCommandChars = std::string("\x01") + "789>BCEFGLMNOPQVXYabcefgjklmnopqrsuxy~'";
}  // namespace

TUpsModel::TUpsModel(uint32_t seed) : FRandom(seed) {}

std::string TUpsModel::Format(const char* fmt, double v) const {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, v);
    return buffer;
}

double TUpsModel::Drift(double& value, double step, double lo, double hi) {
    std::uniform_real_distribution<double> d(-step, step);
    value = std::clamp(value + d(FRandom), lo, hi);
    return value;
}

void TUpsModel::SetDemo(bool on, double nowSec) {
    FDemo = on;
    FPhase = TPhase::OnLine;
    FPhaseStart = nowSec;
    FLastAdvance = nowSec;
}

void TUpsModel::Advance(double nowSec) {
    const double dt = std::max(0.0, nowSec - FLastAdvance);
    FLastAdvance = nowSec;
    if (FDemo) {
        const double inPhase = nowSec - FPhaseStart;
        switch (FPhase) {
            case TPhase::OnLine:
                if (inPhase >= OnLineSec) {
                    FPhase = TPhase::OnBattery;
                    FPhaseStart = nowSec;
                    FPendingAlerts += '!';
                }
                break;
            case TPhase::OnBattery:
                if (inPhase >= LowBatteryAfterSec) {
                    FPhase = TPhase::LowBattery;
                    FPendingAlerts += '%';
                }
                break;
            case TPhase::LowBattery:
                if (inPhase >= OnBatterySec) {
                    FPhase = TPhase::OnLine;
                    FPhaseStart = nowSec;
                    FPendingAlerts += '$';
                    FRechargedAt = nowSec + kRechargeNoticeSec;
                }
                break;
        }
    }
    if (FRechargedAt > 0 && nowSec >= FRechargedAt) {
        FRechargedAt = 0;
        FPendingAlerts += '+';  // battery recharged after the low battery
    }
    const bool onBattery = FPhase != TPhase::OnLine;
    if (onBattery) {
        FCharge = std::max(5.0, FCharge - 6.0 * dt);
        FBattery = std::max(23.0, FBattery - 0.3 * dt);
    } else {
        FCharge = std::min(100.0, FCharge + 2.0 * dt);
        if (FBattery < 27.4) FBattery = std::min(27.6, FBattery + 0.2 * dt);
    }
}

std::string TUpsModel::TakeAlerts(double nowSec) {
    Advance(nowSec);
    std::string alerts;
    alerts.swap(FPendingAlerts);
    return alerts;
}

std::string TUpsModel::OnByte(uint8_t byte, double nowSec) {
    Advance(nowSec);
    if (!FSmart) {
        if (byte != 'Y') return {};
        FSmart = true;
        return "SM\r\n";
    }
    const bool onBattery = FPhase != TPhase::OnLine;
    std::string r;
    switch (byte) {
        case 'Y':
            r = "SM";
            break;
        case 0x01:
            r = kModel;
            break;
        case 'a':
            r = std::string("3.") + kAlertChars + "." + kCommandChars;
            break;
        case 'R':
            FSmart = false;
            return "BYE\r\n";
        case 'L': {
            const double line = onBattery ? 0.0 : Drift(FLine, 0.4, 221, 237);
            FMaxLine = std::max(FMaxLine, line);
            FMinLine = std::min(FMinLine, line);
            r = Format("%05.1f", line);
            break;
        }
        case 'M':
            r = Format("%05.1f", FMaxLine);
            FMaxLine = FLine;
            break;
        case 'N':
            r = Format("%05.1f", FMinLine);
            FMinLine = FLine;
            break;
        case 'O':
            r = Format("%05.1f", Drift(FOut, 0.2, 227, 232));
            break;
        case 'F':
            r = Format("%05.2f", onBattery ? 50.0 : Drift(FFreq, 0.02, 49.9, 50.1));
            break;
        case 'B':
            if (!onBattery && FBattery >= 27.4) Drift(FBattery, 0.03, 27.4, 27.9);
            r = Format("%05.2f", FBattery);
            break;
        case 'P':
            r = Format("%05.1f", Drift(FLoad, 1.5, 18, 55));
            break;
        case 'C':
            r = Format("%05.1f", Drift(FTemp, 0.1, 27, 36));
            break;
        case 'f':
            r = Format("%05.1f", FCharge);
            break;
        case 'j': {
            const double minutes = FCharge / 100.0 * 3000.0 / std::max(FLoad, 1.0);
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "%04d:", int(minutes));
            r = buffer;
            break;
        }
        case 'Q':
            r = FPhase == TPhase::OnLine ? "08" : FPhase == TPhase::OnBattery ? "10" : "50";
            break;
        case 'G':
            r = onBattery ? "L" : "O";
            break;
        case 'X':
            r = "OK";
            break;
        case '9':
            r = onBattery ? "00" : "FF";
            break;
        case '7':
        case '~':
        case '\'':
        case '8':
            r = "00";
            break;
        case '>':
            r = "000";
            break;
        case 'b':
            r = "60.11.I";
            break;
        case 'V':
            r = "GWD";
            break;
        case 'n':
            r = "QS0123456789";
            break;
        case 'm':
        case 'x':
            r = "11/04/11";
            break;
        case 'c':
            r = "UPS_IDEN";
            break;
        case 'y':
            r = "(C) APCC";
            break;
        case 'g':
            r = "024";
            break;
        case 'o':
            r = "230";
            break;
        case 'l':
            r = "196";
            break;
        case 'u':
            r = "253";
            break;
        case 'e':
            r = "00";
            break;
        case 'k':
            r = "0";
            break;
        case 'p':
            r = "020";
            break;
        case 'q':
            r = "02";
            break;
        case 'r':
            r = "000";
            break;
        case 's':
            r = "H";
            break;
        case 'E':
            r = "336";
            break;
        default:
            r = "NA";
            break;  // unknown, accessory-only, or a command we do not act on
    }
    return r + "\r\n";
}
