// Reading a large settings file: Config_Load over 200000 lines, beside the
// floor of reading the same bytes from the file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "settings/_globals.h"
#include "tables/MyTablesLite.h"

namespace {

constexpr int kLines = 200000;

// Both streams are closed by the time the constructor returns, so the text has left their buffers
// before a benchmark reads it.
struct TFiles {
    TFiles() {
        Dir = std::filesystem::temp_directory_path() / "ulmora-settings-bench";
        std::filesystem::create_directories(Dir);
        std::ofstream(Dir / "apc_commands_list.csv") << "Cmd;Desc\r\n66;Battery voltage\r\n";
        std::ofstream ini(Dir / "big.ini");
        ini << "[main]\r\nViewHistoryLenSec=300\r\n[comm]\r\nPortName=ttyS0\r\n"
            << "[ScanParams]\r\ncount=1000\r\n";
        // Keys the loader reads, then filler it never reads.
        for (int i = 0; i < 1000; ++i) ini << "cmd" << i << "=" << (i == 0 ? "66" : "#B") << "\r\n";
        // Six lines of sections and settings and 1000 cmd lines come first, so 200000 - 1006 =
        // 198994 note lines bring the file to exactly kLines.
        for (int i = 0; i < kLines - 1006; ++i) ini << "note" << i << "=filler text\r\n";
    }
    ~TFiles() { std::filesystem::remove_all(Dir); }
    std::filesystem::path Dir;
};

// The first call writes the files and later calls reuse them, so both benchmarks read the same
// bytes.
TFiles& Files() {
    static TFiles files;
    return files;
}

void BM_ConfigLoad200000Lines(benchmark::State& state) {
    const std::string dir = Files().Dir.string() + "/";
    // The table is built before the timing loop, so its construction is not measured.
    CommandTable = std::make_unique<TMyTable>(dir, "apc_commands_list");
    for (auto _ : state) benchmark::DoNotOptimize(Config_Load(dir + "big.ini"));
    CommandTable.reset();
}
BENCHMARK(BM_ConfigLoad200000Lines)->Unit(benchmark::kMillisecond);

void BM_ReadTheSameBytes(benchmark::State& state) {
    const std::string file = Files().Dir.string() + "/big.ini";
    for (auto _ : state) {
        // The file is opened anew in each pass, so the floor includes the open and close.
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
