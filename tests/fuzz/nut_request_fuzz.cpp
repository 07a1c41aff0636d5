// The NUT request reader and the session that answers it: whatever a client
// sends, in whatever pieces, every line gets a reply that is whole lines,
// nothing is ever set but the forced-shutdown flag, and a broken input stops
// the reading. Input: the bytes a client sends; its first byte cuts them into
// the pieces the server would read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor/MonitorState.h"
#include "nut/NutRequest.h"
#include "nut/NutSession.h"
#include "nut/NutVariables.h"

namespace {

class TFuzzHost : public INutHost {
public:
    TFuzzHost() {
        TMonitorState monitor;
        monitor.Start("/dev/ttyS0", "QfjPLX");
        TUlmoraCaps caps;
        caps.Model = "SMART-UPS 1000";
        caps.RatedVA = 1000;
        caps.RatedWatts = 700;
        monitor.Connection(true, caps);
        for (const auto& [c, r] : {std::pair{'Q', "50"},
                                   {'f', "099.0"},
                                   {'j', "0045"},
                                   {'P', "012.0"},
                                   {'L', "229.3"},
                                   {'Q', "50"},
                                   {'X', "OK"}})
            monitor.Reply(c, r, 1);
        Vars = NutVariables(monitor.Snapshot());
    }
    const std::vector<TNutUps>& Ups() override { return List; }
    TData Data(const std::string&) override { return TData(Calls++ % 3); }
    const std::vector<TNutVariable>& Variables(const std::string&) override { return Vars; }
    std::vector<std::string> LoggedInClients(const std::string&) override { return {"127.0.0.1"}; }
    bool Awaited(const std::string&, const std::string& name) override { return name.size() % 2; }
    void ForcedShutdown(const std::string&, const std::string&, const std::string&) override {
        ++Forced;
    }
    void ClientLine(const std::string&, const std::string&) override {}
    void LoginFailed(const std::string&) override {}
    std::vector<TNutUps> List{{"ups", "Rack \"A\"", ""}, {"b", "", "b: "}};
    std::vector<TNutVariable> Vars;
    unsigned Calls = 0;
    int Forced = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TFuzzHost host;
    static const TNutSettings settings = [] {
        TNutSettings s;
        s.Users["upsmon"] = {"s3cret", false};
        s.Users["admin"] = {"pw", true};
        return s;
    }();
    if (size == 0) return 0;
    const size_t piece = data[0] % 64 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    TNutLineReader reader;
    TNutSession session(settings, "127.0.0.1");
    bool open = true;
    size_t lines = 0, taken = 0;
    for (size_t at = 0; at < bytes.size() && open; at += piece) {
        reader.Append(bytes.substr(at, piece));
        while (open) {
            const auto line = reader.Next();
            if (!line) break;
            if (line->size() > kMaxRequestLine) abort();
            if (line->find('\n') != std::string::npos) abort();
            taken += line->size();
            std::string out;
            open = session.Handle(*line, host, out);
            ++lines;
            // Every reply is whole lines of text.
            if (!out.empty() && out.back() != '\n') abort();
            for (const char c : out)
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) abort();
        }
        if (reader.Error() != TRequestLineError::None) break;
    }
    // Every line came out of the input: no byte was made up.
    if (taken + lines > bytes.size()) abort();
    return 0;
}
