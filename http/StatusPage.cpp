#include "http/StatusPage.h"

const std::string& StatusPageHtml() {
    static const std::string page = R"HTML(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ulmora Monitor</title>
<link rel="icon" href="data:,">
<script src="/chart.js"></script>
<style>
body { font-family: "DejaVu Sans", sans-serif; margin: 0; background: #f4f4f4; color: #202020; }
header { background: #303030; color: #fff; padding: 10px 16px; display: flex; gap: 16px; align-items: baseline; }
header h1 { font-size: 18px; margin: 0; }
main { padding: 12px 16px; display: grid; grid-template-columns: repeat(auto-fit, minmax(340px, 1fr)); gap: 12px; }
section { background: #fff; border: 1px solid #d0d0d0; border-radius: 4px; padding: 8px 12px; }
section.wide { grid-column: 1 / -1; }
h2 { font-size: 15px; margin: 4px 0 8px; }
#state { font-size: 20px; font-weight: bold; padding: 10px 16px; color: #fff; }
.online { background: #2ea043; } .onbattery { background: #f0a01e; } .batterylow, .fault { background: #d82a2a; }
.disconnected, .stopped { background: #808080; }
#banner { padding: 8px 16px; background: #fff4f0; color: #a00000; font-weight: bold; border-bottom: 1px solid #d82a2a; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
td, th { padding: 3px 6px; border-bottom: 1px solid #e8e8e8; text-align: left; }
td.value { text-align: right; font-variant-numeric: tabular-nums; }
#readings td.value { overflow-wrap: anywhere; }  /* a long reply wraps inside its card */
.chart { position: relative; height: 180px; }
#battery { margin: 0; padding-left: 18px; font-size: 13px; }
.note { color: #707070; font-size: 12px; }
</style>
</head>
<body>
<header><h1>Ulmora Monitor</h1><span id="model"></span><span id="ups" class="note"></span></header>
<div id="state" class="disconnected">Связь с монитором…</div>
<div id="banner" hidden></div>
<main>
<section><h2>Показания</h2><table id="readings"></table></section>
<section><h2 id="hour-title">Последний час</h2><div class="chart"><canvas id="hour"></canvas></div></section>
<section><h2 id="day-title">Последние сутки</h2><div class="chart"><canvas id="day"></canvas></div></section>
<section class="wide"><h2>Отключения питания</h2><p id="sums" class="note"></p>
<table><thead><tr><th>Начало</th><th>Длительность</th><th>Причина</th><th>Заряд мин.</th><th>Время мин.</th><th>Нагрузка макс.</th></tr></thead>
<tbody id="failures"></tbody></table></section>
<section><h2>Батарея</h2><ul id="battery"></ul><p id="advice" class="note"></p></section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const text = (element, value) => { element.textContent = value; };
const two = (n) => String(n).padStart(2, "0");
const clock = (ms) => { const d = new Date(ms); return two(d.getHours()) + ":" + two(d.getMinutes()); };
const charts = {};

function chart(id, history) {
  // A silence longer than a few steps of the tier stays a gap, never bridged.
  const gap = history.tier === "hour" ? 3 * 3600e3 : 180e3;
  const points = [];
  for (const p of history.points) {
    const last = points[points.length - 1];
    if (last && p[0] - last.x > gap) points.push({ x: last.x + 1, y: null });
    points.push({ x: p[0], y: p[2] });
  }
  const bands = history.failures.map((f) => [f[0], f[1]]);
  if (typeof Chart === "undefined") return;
  const shade = {
    id: "failures",
    beforeDatasetsDraw(c) {
      const x = c.scales.x, area = c.chartArea, g = c.ctx;
      g.save();
      g.fillStyle = "rgba(216, 42, 42, 0.25)";
      for (const [a, b] of bands) {
        const left = Math.max(x.getPixelForValue(a), area.left);
        const right = Math.min(x.getPixelForValue(b), area.right);
        if (right > left) g.fillRect(left, area.top, Math.max(right - left, 2), area.bottom - area.top);
      }
      g.restore();
    },
  };
  if (charts[id]) charts[id].destroy();
  charts[id] = new Chart($(id), {
    type: "line",
    data: { datasets: [{ data: points, borderColor: "#2e7d32", borderWidth: 1, pointRadius: 0, spanGaps: false }] },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false,
      plugins: { legend: { display: false } },
      scales: { x: { type: "linear", min: history.from, max: history.to, ticks: { callback: clock, maxTicksLimit: 8 } },
                y: { title: { display: true, text: history.units } } },
    },
    plugins: [shade],
  });
}

async function json(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}

async function status() {
  try {
    const s = await json("/api/status.json");
    const state = $("state");
    state.className = s.run === "stopped" ? "stopped" : s.fresh ? s.state : "disconnected";
    text(state, s.stateText);
    text($("model"), s.model);
    text($("ups"), "ИБП " + s.ups);
    const banner = $("banner");
    banner.hidden = s.fresh;
    text(banner, s.run === "stopped" ? "Мониторинг остановлен: монитор не опрашивает ИБП."
                 : s.fresh ? "" : "Связь с ИБП потеряна: показания не обновляются.");
    const rows = s.readings.map((r) => {
      const tr = document.createElement("tr");
      const name = document.createElement("td"), value = document.createElement("td");
      text(name, r.description || r.command);
      value.className = "value";
      text(value, r.value + (r.units ? " " + r.units : ""));
      tr.append(name, value);
      return tr;
    });
    $("readings").replaceChildren(...rows);
  } catch (e) {
    $("state").className = "disconnected";
    text($("state"), "Монитор не отвечает");
    $("banner").hidden = false;
    text($("banner"), "Нет ответа от монитора: " + e.message);
  }
}

// The reading the charts show: the input voltage, or the first the history
// holds; none before the history has one.
function pick(series) { return series.includes("L") ? "L" : series.charAt(0); }

async function history() {
  let summary;
  try { summary = await json("/api/summary.json"); }
  catch (e) { text($("sums"), "Монитор не отвечает."); return; }
  if (!summary.kept) {
    text($("sums"), "История не ведётся: " + summary.problem);
    return;
  }
  text($("sums"), summary.sums);
  const rows = summary.failures.map((f) => {
    const tr = document.createElement("tr");
    for (const cell of [f.start, f.length, f.cause, f.minCharge, f.minRuntime, f.maxLoad]) {
      const td = document.createElement("td");
      text(td, cell);
      tr.append(td);
    }
    return tr;
  });
  $("failures").replaceChildren(...rows);
  $("battery").replaceChildren(...summary.battery.map((line) => { const li = document.createElement("li"); text(li, line); return li; }));
  text($("advice"), summary.advice);
  const name = pick(summary.series);
  if (!name) return;
  const now = Date.now();
  for (const [id, span, title] of [["hour", 3600e3, "последний час"], ["day", 86400e3, "последние сутки"]]) {
    const h = await json("/api/history?name=" + encodeURIComponent(name) + "&from=" + Math.round(now - span) + "&to=" + now);
    text($(id + "-title"), (h.description || h.command) + ": " + title);
    chart(id, h);
  }
}

status();
history().catch(() => {});
setInterval(status, 3000);
setInterval(() => history().catch(() => {}), 15000);
</script>
</body>
</html>
)HTML";
    return page;
}
