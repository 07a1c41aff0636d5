// history_fill PATH: ten years of history (bench/HistoryFill's, ending at
// kEnd; ULMORA_HISTORY_QUICK=1: a short one) written to PATH, for the
// monitor that bench/run attacks with ten-year queries of /api/history.
#include <cstdio>
#include <filesystem>

#include "bench/HistoryFill.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: history_fill PATH\n");
        return 2;
    }
    std::filesystem::copy_file(Fill(10).Path, argv[1],
                               std::filesystem::copy_options::overwrite_existing);
    RemoveFills();
    return 0;
}
