// The status page of the HTTP face, in Russian like the window: the state in
// words and colour, the latest readings with their units, the input
// voltage's last hour and day from the history, the power failures and the
// battery. It asks the API every few seconds and updates itself without a
// reload, and says plainly when the line to the UPS is lost or the monitor
// is stopped. Its charts are drawn by Debian's Chart.js, served from where
// the package puts it: the page needs no internet.
//
// Threads: any.
#pragma once

#include <string>

// Where libjs-chart.js installs its browser build (a global Chart).
constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

const std::string& StatusPageHtml();
