// Shared by the fuzz targets that read files: one scratch folder per fuzzing
// process, removed when the process ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// The scratch folder, ending with '/'.
inline const std::string& FuzzDir() {
    static const std::string dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ulmora-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        static const std::string removeAtExit = pattern;
        atexit([] { std::filesystem::remove_all(removeAtExit); });
        return pattern + "/";
    }();
    return dir;
}

inline void WriteFuzzFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

// Splits the input at the first `marker`: the text before it and the text
// after it; without the marker, the whole input is the second part.
inline std::pair<std::string_view, std::string_view> SplitAtMarker(std::string_view input,
                                                                   std::string_view marker) {
    const size_t at = input.find(marker);
    if (at == std::string_view::npos) return {std::string_view(), input};
    return {input.substr(0, at), input.substr(at + marker.size())};
}
