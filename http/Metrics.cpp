#include "http/Metrics.h"

#include <charconv>
#include <optional>
#include <vector>

#include "nut/NutVariables.h"

namespace {

// The flags of ups.status that nut_ups_status tells, each 1 or 0.
const char* const kStatusFlags[] = {"OL",   "OB",    "LB",  "RB",  "OVER",
                                    "TRIM", "BOOST", "CAL", "OFF", "FSD"};

struct TGauge {
    const char* Name;
    const char* Variable;  // NUT's
    const char* Help;
    double Scale;  // per cent to a ratio
};

const TGauge kGauges[] = {
    {"nut_battery_charge", "battery.charge", "Battery level. (0-1)", 0.01},
    {"nut_battery_runtime_seconds", "battery.runtime", "Battery runtime.", 1},
    {"nut_battery_voltage_volts", "battery.voltage", "Battery voltage.", 1},
    {"nut_input_voltage_volts", "input.voltage", "Input voltage.", 1},
    {"nut_output_voltage_volts", "output.voltage", "Output voltage.", 1},
    {"nut_input_frequency_hertz", "input.frequency", "Input frequency.", 1},
    {"nut_load", "ups.load", "Load. (0-1)", 0.01},
    {"nut_temperature_celsius", "ups.temperature", "UPS temperature.", 1},
};

std::string Number(double value) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "NaN";
}

std::optional<double> ParseNumber(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The text, family by family: each family's HELP and TYPE once, then its
// series, those of every UPS. The families stand in one order whichever UPS
// has a series of them; ulmora_up and the counters are told even without a
// series, the others only with one (a reading left out leaves out its
// family, as with one UPS).
class TText {
public:
    void Family(const char* name, const char* type, const char* help, bool always = false) {
        FFamilies.push_back(
            {name,
             std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n",
             "", always});
    }
    // The UPS the series that follow are of.
    void Ups(const std::string& name) { FUps = "ups=\"" + MetricsLabelValue(name) + "\""; }
    void Sample(const char* name, const std::string& labels, const std::string& value) {
        for (TFamily& f : FFamilies)
            if (f.Name == name) {
                f.Series += f.Name + "{" + FUps + (labels.empty() ? "" : "," + labels) + "} " +
                            value + "\n";
                return;
            }
    }
    std::string Take() const {
        std::string out;
        for (const TFamily& f : FFamilies)
            if (f.Always || !f.Series.empty()) out += f.Head + f.Series;
        return out;
    }

private:
    struct TFamily {
        std::string Name, Head, Series;
        bool Always = false;
    };
    std::vector<TFamily> FFamilies;
    std::string FUps;
};

void Families(TText& out) {
    out.Family("ulmora_up", "gauge",
               "Whether the line to the UPS is up and its readings fresh (1) or not (0).", true);
    out.Family("ulmora_power_failures_total", "counter",
               "Power failures since the monitor started (the UPS on battery).", true);
    out.Family("ulmora_on_battery_seconds_total", "counter",
               "Time on battery since the monitor started.", true);
    out.Family("ulmora_events_total", "counter",
               "Power events since the monitor started, by their NUT name.", true);
    for (const TGauge& g : kGauges) out.Family(g.Name, "gauge", g.Help);
    out.Family("nut_status", "gauge",
               "UPS status. Unknown (0), on line (1, \"OL\"), on battery (2, \"OB\"), or low "
               "battery (3, \"LB\").");
    out.Family("nut_ups_status", "gauge", "UPS status flags, 1 for those that hold.");
    out.Family("nut_ups_info", "gauge", "Metadata about the UPS.");
}

// One UPS's series.
void Series(TText& out, const TMonitorSnapshot& monitor, uint32_t nowTick,
            const TPowerCounters::TTotals& counters) {
    out.Ups(monitor.Ups);
    const bool fresh = monitor.Fresh(nowTick);
    out.Sample("ulmora_up", "", fresh ? "1" : "0");
    out.Sample("ulmora_power_failures_total", "", std::to_string(counters.Failures));
    out.Sample("ulmora_on_battery_seconds_total", "", Number(counters.OnBatterySeconds));
    for (const auto& [name, count] : counters.Events)
        out.Sample("ulmora_events_total", "event=\"" + MetricsLabelValue(name) + "\"",
                   std::to_string(count));
    if (!fresh) return;

    std::vector<TNutVariable> variables = NutVariables(monitor);
    const auto find = [&](const char* name) -> const TNutVariable* {
        for (const TNutVariable& v : variables)
            if (v.Name == name) return &v;
        return nullptr;
    };
    for (const TGauge& g : kGauges) {
        const TNutVariable* v = find(g.Variable);
        const std::optional<double> value = v ? ParseNumber(v->Value) : std::nullopt;
        if (value) out.Sample(g.Name, "", Number(*value * g.Scale));
    }
    // The status as one number (the dashboards' nut_status) and flag by flag.
    const std::string status = " " + NutStatus(monitor) + " ";
    const auto holds = [&](const char* flag) {
        return status.find(std::string(" ") + flag + " ") != std::string::npos;
    };
    out.Sample("nut_status", "", holds("LB") ? "3" : holds("OB") ? "2" : holds("OL") ? "1" : "0");
    for (const char* flag : kStatusFlags)
        out.Sample("nut_ups_status", std::string("status=\"") + flag + "\"",
                   holds(flag) ? "1" : "0");
    std::string info;
    for (const auto& [label, variable] : {std::pair<const char*, const char*>{"model", "ups.model"},
                                          {"firmware", "ups.firmware"},
                                          {"serial", "ups.serial"},
                                          {"mfr", "ups.mfr"}})
        if (const TNutVariable* v = find(variable))
            info += std::string(info.empty() ? "" : ",") + label + "=\"" +
                    MetricsLabelValue(v->Value) + "\"";
    out.Sample("nut_ups_info", info, "1");
}

}  // namespace

std::string MetricsLabelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7F)
            out += '?';
        else
            out += c;
    }
    return out;
}

std::string PrometheusMetrics(const std::vector<TMonitorSnapshot>& monitors, uint32_t nowTick,
                              const std::vector<TPowerCounters::TTotals>& counters) {
    TText out;
    Families(out);
    for (size_t i = 0; i < monitors.size(); ++i)
        Series(out, monitors[i], nowTick,
               i < counters.size() ? counters[i] : TPowerCounters::TTotals{});
    return out.Take();
}

std::string PrometheusMetrics(const TMonitorSnapshot& monitor, uint32_t nowTick,
                              const TPowerCounters::TTotals& counters) {
    return PrometheusMetrics(std::vector<TMonitorSnapshot>{monitor}, nowTick, {counters});
}
