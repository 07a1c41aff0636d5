// launch_to_map TITLE COMMAND [ARGS...]: starts COMMAND and prints, in
// milliseconds, the time from the launch until a top-level window whose
// title contains TITLE is mapped; then ends the command with SIGTERM.
// Measured the same way for every program, so two results compare. A title
// set after the map counts when it is set; no window within a minute is a
// failure (status 1), and so is a command that has not ended a minute after
// SIGTERM (it is killed).
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kGiveUpSeconds = 60;

// A window may be gone by the time it is asked about: that is no error here.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

pid_t g_child = 0;

// No window in time, or a command that does not end when asked.
void GiveUp(int) {
    if (g_child > 0) kill(g_child, SIGKILL);
    static const char message[] = "launch_to_map: gave up waiting\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(1);
}

bool TitleContains(Display* display, Window window, const char* title) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name) return false;
    const bool found = std::strstr(name, title) != nullptr;
    XFree(name);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: launch_to_map TITLE COMMAND [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "launch_to_map: no display\n");
        return 2;
    }
    XSetErrorHandler(IgnoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    g_child = child;
    signal(SIGALRM, GiveUp);
    alarm(kGiveUpSeconds);
    int result = 1;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        Window window = None;
        if (event.type == MapNotify) {
            window = event.xmap.window;
            // The title may come after the map: its changes are watched too.
            XSelectInput(display, window, PropertyChangeMask);
        } else if (event.type == PropertyNotify && event.xproperty.atom == XA_WM_NAME) {
            window = event.xproperty.window;
        } else {
            continue;
        }
        if (!TitleContains(display, window, argv[1])) continue;
        const auto spent = std::chrono::steady_clock::now() - start;
        std::printf("%.1f\n", std::chrono::duration<double, std::milli>(spent).count());
        result = 0;
        break;
    }
    alarm(kGiveUpSeconds);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return result;
}
