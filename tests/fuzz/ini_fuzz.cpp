// The INI reader on any text: reading every key it holds in every way,
// writing into it, and a second reading of what it writes back.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/IniFile.h"

namespace {

// The section names and keys that the text itself holds, roughly: enough to
// make the reads hit existing entries.
void ReadEverything(const TIniFile& ini, std::string_view text) {
    std::string section = "main";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
            ini.SectionExists(section);
            continue;
        }
        const std::string key = line.substr(0, line.find('='));
        ini.ValueExists(section, key);
        ini.ReadString(section, key, "");
        ini.ReadInteger(section, key, -1);
        ini.ReadBool(section, key, false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool stripQuotes : {false, true}) {
        TIniFile ini(stripQuotes);
        ini.SetText(text);
        ReadEverything(ini, text);
        std::string value(text.substr(0, 16));  // one line: a value holds no line end
        for (char& c : value)
            if (c == '\r' || c == '\n') c = '_';
        ini.WriteString("TFormMain", "FormWidth", value);
        ini.WriteInteger("main", "count", int(size));
        ini.WriteBool("comm", "flag", size % 2);
        const std::string written = ini.GetText();
        TIniFile again(stripQuotes);
        again.SetText(written);
        // What was written reads back.
        if (again.ReadInteger("main", "count", -1) != int(size)) abort();
        if (again.ReadBool("comm", "flag", !(size % 2)) != bool(size % 2)) abort();
        ReadEverything(again, written);
    }
    ParseIniInteger(text);
    return 0;
}
