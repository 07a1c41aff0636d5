// What the UPS is doing, as far as the window has heard: from the connection
// notices, the status register Q and the alert characters. It feeds the tray
// icon, its tooltip and the desktop notifications; the state list and the log
// do not depend on it.
//
// GUI thread only, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

enum class TPowerState { Disconnected, OnLine, OnBattery, BatteryLow, Fault };

// What a connection notice means to someone away from the window: a line that
// had been connected is lost, or a lost line is back.
enum class TConnectionChange { None, Lost, Regained };

enum class TUrgency : uint8_t { Low = 0, Normal = 1, Critical = 2 };

class TPowerStatus {
public:
    // START pressed: a new worker, nothing known yet about its line.
    void Start();
    // STOP pressed (or the window closes): the notices that follow are the
    // operator's doing, not a lost line.
    void Stop();

    TConnectionChange Connection(bool connected);
    void Model(const std::string& model);
    void Alert(uint8_t alert);
    // A finished exchange: the status register sets the flags it carries;
    // charge, runtime and load are kept for the tooltip. Failure replies and
    // unreadable registers change nothing.
    void Reply(char letter, const std::string& reply);

    TPowerState State() const;
    // The state in words, for the tooltip's second line (Windows-1251).
    std::string StateText() const;
    // The model and the latest charge, runtime and load, one per line ('\n'),
    // as the state list shows them; only what has been heard of.
    std::string Details() const;
    // "Ulmora Monitor", the state and the details.
    std::string ToolTip() const;
    // Counts the changes of what State() and ToolTip() show, so that a
    // reply that changes nothing costs the tray nothing.
    unsigned Revision() const { return FRevision; }

private:
    bool FConnected = false;
    bool FStopping = false;
    bool FLost = false;  // lost after having been connected, not yet back
    // Flags from the register and the alerts; the later one wins.
    bool FOnBattery = false;
    bool FBatteryLow = false;
    bool FOverload = false;
    bool FReplaceBattery = false;
    bool FAbnormal = false;         // "?" until "="
    bool FShutdownPending = false;  // "*": the unit is about to switch off its load
    std::string FModel;
    std::map<char, std::string> FValues;  // the latest replies of f, j and P
    unsigned FRevision = 0;
};

// A notification for an alert character: its summary (the alarm text, or the
// character itself when it has none) and its urgency, critical for a change
// to battery and a low battery.
std::string AlarmSummary(uint8_t alert);
TUrgency AlarmUrgency(uint8_t alert);
// The summary of a connection change's notification (Windows-1251).
std::string ConnectionSummary(TConnectionChange change);
