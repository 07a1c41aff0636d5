// The window placement storage reading any forms.pos, on a screen whose
// size the input also chooses. Input: 4 bytes of screen and work-area size
// (in units of 16 pixels), then the file.
#include <algorithm>
#include <cstdint>
#include <string>

#include "support/MyFormStorage.h"
#include "tests/fuzz/FuzzFiles.h"

namespace {

struct TFakeWindow : IFormPlacement {
    bool IsMaximized() const override { return Maximized; }
    bool IsResizable() const override { return true; }
    int OuterWidth() const override { return Width; }
    int OuterHeight() const override { return Height; }
    void SetMaximized() override { Maximized = true; }
    void SetOuterWidth(int width) override { Width = width; }
    void SetOuterHeight(int height) override { Height = height; }
    void SetOuterBounds(int, int, int width, int height) override {
        Width = width;
        Height = height;
    }
    int ScreenWidth() const override { return Screen[0]; }
    int ScreenHeight() const override { return Screen[1]; }
    int WorkAreaWidth() const override { return Work[0]; }
    int WorkAreaHeight() const override { return Work[1]; }

    bool Maximized = false;
    int Width = 521, Height = 630;
    int Screen[2] = {0, 0}, Work[2] = {0, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    TFakeWindow window;
    window.Screen[0] = data[0] * 16;
    window.Screen[1] = data[1] * 16;
    window.Work[0] = std::min<int>(data[2] * 16, window.Screen[0]);
    window.Work[1] = std::min<int>(data[3] * 16, window.Screen[1]);
    const std::string file = FuzzDir() + "forms.pos";
    WriteFuzzFile(file, std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));
    FormStorage_Load(window, file, "TFormMain");
    // A restored size is never larger than the work area, when that is known
    // (a maximised window keeps the size it has).
    if (window.Maximized) return 0;
    if (window.Work[0] > 0 && window.Width > window.Work[0]) abort();
    if (window.Work[1] > 0 && window.Height > window.Work[1]) abort();
    return 0;
}
