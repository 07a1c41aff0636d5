// The status page of the HTTP face, in Russian like the window: the state in
// words and colour, the latest readings as people read them with their
// units, the input voltage's last hour and day from the history (ticked on
// round times of the local clock; "нет данных" where there is nothing to
// draw), the power failures, the battery, and what names the unit in a box
// of its own ("ИБП"). It asks the API every few seconds and updates itself
// without a reload, and says plainly when the line to the UPS is lost or the
// monitor is stopped. It fits a phone's screen (390 px) without scrolling
// sideways: there the failures' rows stand one under another, each cell
// named. Its charts are drawn by Debian's Chart.js, served from where the
// package puts it: the page needs no internet.
//
// Threads: any.
#pragma once

#include <string>

// Where libjs-chart.js installs its browser build (a global Chart).
constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

const std::string& StatusPageHtml();
