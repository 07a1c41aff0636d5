// The power state in words, for the tray icon's tooltip, the desktop
// notifications' body and --status: plain functions of a snapshot of the
// monitor's state.
// Texts are Windows-1251.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/MonitorState.h"

enum class TUrgency : uint8_t { Low = 0, Normal = 1, Critical = 2 };

// The state in words, for the tooltip's second line.
std::string PowerStateText(const TMonitorSnapshot& monitor);
// The model and the latest charge, runtime and load, one per line ('\n'), as
// the state list shows them; only what has been heard of.
std::string PowerDetails(const TMonitorSnapshot& monitor);
// "Ulmora Monitor", the state, the shutdown's countdown and the details.
std::string PowerToolTip(const TMonitorSnapshot& monitor);
// "Выключение компьютера через N с".
std::string ShutdownCountdownText(const TShutdownCountdown& countdown, uint32_t nowTick);

// The state as `ulmora-monitor --status` prints it, one "name: value" line
// each: the line to the UPS, the power state and the status register's
// words, each polled command's latest reading as people read it
// (ReadingText) with its units and age, the protective shutdown and the
// forced-shutdown flag; then the block "ИБП", what names the unit (the
// model, the firmware, the serial number, the dates, ...), indented.
std::string StatusReport(const TMonitorSnapshot& monitor, uint32_t nowTick);
