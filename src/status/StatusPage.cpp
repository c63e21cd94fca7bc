/*
 * Holds the status page: one HTML document with its style and script, served as a single string.
 * The script opens an EventSource on /events and, for each JSON snapshot, redraws the sources
 * table, one card per StatusBoard card except Recording, the image figures and the recording
 * controls. A timer checks every 250 ms and, once more than a second has passed without a
 * snapshot, shows NOT LIVE with the seconds since the last one and dims the content. The recording
 * buttons POST to /api/recording/start and /api/recording/stop with an X-Tracking-Server header
 * and show the message of the JSON answer.
 */
#include "StatusPage.h"

namespace ot {

namespace {

// The raw string ends only at a closing parenthesis followed by PAGE and a quote, so the script's
// quotes and backslashes need no escaping. The script reads the snapshot by key name (label,
// age_ms, events_per_second, uptime_seconds and the rest), so a key renamed on the server leaves
// that part of the page blank or wrong. An image is fetched from /image/<label>.png?n=<number>
// only when its number changes, and the Recording card's active, file and bytes_written fields set
// the recording text and which button is enabled. Labels and values are set with textContent, not
// parsed as markup.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tracking server</title>
<style>
  body { font: 14px/1.35 system-ui, sans-serif; margin: 0; background: #f3f4f6; color: #111; }
  header { background: #1f2937; color: #fff; padding: 8px 16px; display: flex; gap: 16px; align-items: baseline; }
  header h1 { font-size: 18px; margin: 0; }
  #live { margin-left: auto; padding: 2px 10px; border-radius: 10px; font-weight: 600; }
  #live.ok { background: #16a34a; } #live.stale { background: #dc2626; }
  main { padding: 12px 16px; display: grid; gap: 12px; }
  section { background: #fff; border-radius: 6px; padding: 8px 12px; box-shadow: 0 1px 2px #0002; }
  h2 { font-size: 15px; margin: 2px 0 8px; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #e5e7eb; white-space: nowrap; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  .badge { display: inline-block; min-width: 64px; text-align: center; border-radius: 4px; color: #fff; font-weight: 600; padding: 1px 6px; }
  .yes { background: #16a34a; } .no { background: #dc2626; } .wait { background: #9ca3af; }
  tr.hidden td { background: #fee2e2; }
  #cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 12px; }
  .card dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 0; }
  .card dt { color: #555; } .card dd { margin: 0; font-variant-numeric: tabular-nums; }
  .state-connected, .state-listening, .state-running { color: #15803d; font-weight: 600; }
  .state-lost, .state-stopped, .state-failed { color: #dc2626; font-weight: 600; }
  .state-reconnecting { color: #b45309; font-weight: 600; }
  #images { display: flex; flex-wrap: wrap; gap: 12px; }
  figure { margin: 0; } figcaption { color: #555; }
  body.notlive main { opacity: 0.35; }
  #recording .controls { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
  #recording input { width: 260px; }
  #rec-state.on { color: #dc2626; font-weight: 600; }
  img.mr-image { width: 256px; height: 256px; image-rendering: pixelated; background: #000; }
</style>
</head>
<body data-updates="0">
<header><h1>Tracking server</h1><span id="version"></span><span id="uptime"></span>
<span id="live" class="stale">connecting</span></header>
<main>
<section><h2>Sources</h2>
<table id="sources"><thead><tr><th>source</th><th>type</th><th>visible</th><th>confidence</th>
<th>position</th><th>age</th><th>events/s</th><th>events</th></tr></thead><tbody></tbody></table>
</section>
<div id="cards"></div>
<section id="image-section" hidden><h2>Images</h2><div id="images"></div></section>
<section id="recording"><h2>Recording</h2>
<div class="controls"><span id="rec-state">not recording</span>
<input id="rec-file" aria-label="file name"><button id="record-start">Start recording</button>
<button id="record-stop">Stop recording</button><span id="rec-message"></span></div>
</section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let lastUpdate = 0;

function fmt(v, digits) { return (typeof v === "number" && isFinite(v)) ? v.toFixed(digits) : "–"; }
function clock(ms) { return ms > 0 ? new Date(ms).toLocaleTimeString() : "never"; }
function words(name) { return name.replace(/_/g, " "); }
function fieldText(f) {
  if (f.kind === "text") return f.value;
  if (f.kind === "time") return clock(f.value);
  if (f.kind === "counter") return String(Math.round(f.value));
  return Number.isInteger(f.value) ? String(f.value) : fmt(f.value, Math.abs(f.value) >= 100 ? 0 : 1);
}
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function drawSources(sources) {
  const body = $("sources").tBodies[0];
  body.textContent = "";
  for (const s of sources) {
    const tr = document.createElement("tr");
    tr.dataset.source = s.label;
    tr.className = s.visible ? "visible" : "hidden";
    cell(tr, s.label);
    cell(tr, s.type);
    const badge = document.createElement("span");
    badge.className = "badge " + (s.events === 0 ? "wait" : s.visible ? "yes" : "no");
    badge.textContent = s.events === 0 ? "no data" : s.visible ? "visible" : "not visible";
    cell(tr, "", "vis").appendChild(badge);
    cell(tr, fmt(s.confidence, 2), "num conf");
    cell(tr, s.position.length ? s.position.map((v) => fmt(v, 2)).join(", ") : "–", "num pos");
    cell(tr, s.age_ms >= 0 ? fmt(s.age_ms, 0) + " ms" : "–", "num age");
    cell(tr, fmt(s.events_per_second, 1), "num rate");
    cell(tr, String(s.events), "num events");
    body.appendChild(tr);
  }
}

function drawFields(fields) {
  const dl = document.createElement("dl");
  for (const f of fields) {
    const dt = document.createElement("dt");
    dt.textContent = words(f.name);
    const dd = document.createElement("dd");
    dd.textContent = fieldText(f);
    dd.dataset.field = f.name;
    if (f.name === "state") dd.className = "state-" + f.value;
    dl.append(dt, dd);
  }
  return dl;
}

function drawCards(cards) {
  const box = $("cards");
  box.textContent = "";
  for (const c of cards) {
    if (c.name === "Recording") continue;
    const sec = document.createElement("section");
    sec.className = "card";
    sec.dataset.card = c.name;
    const h = document.createElement("h2");
    h.textContent = c.name;
    sec.append(h, drawFields(c.fields));
    if (c.rows.length) {
      const table = document.createElement("table");
      const head = table.createTHead().insertRow();
      cell(head, "");
      for (const f of c.rows[0].fields) cell(head, words(f.name));
      for (const r of c.rows) {
        const tr = table.insertRow();
        tr.dataset.row = r.key;
        cell(tr, r.key);
        for (const f of r.fields) cell(tr, fieldText(f), f.kind === "text" ? "" : "num");
      }
      sec.appendChild(table);
    }
    box.appendChild(sec);
  }
}

const shown = new Map();
function drawImages(sources) {
  const box = $("images");
  for (const s of sources) {
    if (!s.image) continue;
    let fig = shown.get(s.label);
    if (!fig) {
      fig = document.createElement("figure");
      fig.innerHTML = '<img class="mr-image" alt=""><figcaption></figcaption>';
      fig.dataset.source = s.label;
      box.appendChild(fig);
      shown.set(s.label, fig);
      $("image-section").hidden = false;
    }
    const img = fig.querySelector("img");
    if (img.dataset.number !== String(s.image.number)) {
      img.dataset.number = s.image.number;
      img.src = "/image/" + encodeURIComponent(s.label) + ".png?n=" + s.image.number;
    }
    fig.querySelector("figcaption").textContent =
      s.label + " #" + s.image.number + " (" + s.image.columns + "×" + s.image.rows + "), " +
      fmt(s.age_ms, 0) + " ms old";
  }
}

function drawRecording(cards) {
  const card = cards.find((c) => c.name === "Recording");
  if (!card) return;
  const f = Object.fromEntries(card.fields.map((x) => [x.name, x.value]));
  const state = $("rec-state");
  state.className = f.active ? "on" : "";
  state.textContent = f.active ? "recording to " + f.file + ", " + Math.round(f.bytes_written / 1024) + " KiB"
                               : "not recording" + (f.file ? " (last: " + f.file + ")" : "");
  $("record-start").disabled = !!f.active;
  $("record-stop").disabled = !f.active;
}

// The same operation as OpenIGTLink's StartRecording and StopRecording.
async function command(path) {
  try {
    const r = await fetch(path, { method: "POST", headers: { "X-Tracking-Server": "1" } });
    $("rec-message").textContent = (await r.json()).message;
  } catch (e) {
    $("rec-message").textContent = "no answer: " + e;
  }
}
$("rec-file").value = "session-" + new Date().toISOString().slice(0, 19).replace(/[:T]/g, "-") + ".jsonl";
$("record-start").onclick = () =>
  command("/api/recording/start?file=" + encodeURIComponent($("rec-file").value));
$("record-stop").onclick = () => command("/api/recording/stop");

function draw(status) {
  $("version").textContent = "version " + status.version;
  $("uptime").textContent = "up " + fmt(status.uptime_seconds, 0) + " s";
  drawSources(status.sources);
  drawCards(status.cards);
  drawImages(status.sources);
  drawRecording(status.cards);
  lastUpdate = Date.now();
  document.body.dataset.updates = Number(document.body.dataset.updates) + 1;
  const live = $("live");
  live.className = "ok";
  live.textContent = "live";
  document.body.classList.remove("notlive");
}

// What is on the screen stops being current when the stream stops: say so.
setInterval(() => {
  if (Date.now() - lastUpdate > 1000) {
    const live = $("live");
    live.className = "stale";
    document.body.classList.add("notlive");
    live.textContent = lastUpdate ? "NOT LIVE: no update for " + fmt((Date.now() - lastUpdate) / 1000, 0) + " s" : "connecting";
  }
}, 250);

const events = new EventSource("/events");
events.onmessage = (e) => draw(JSON.parse(e.data));
</script>
</body>
</html>
)PAGE";

}  // namespace

// Builds the string once, on the first call; sizeof kPage - 1 leaves out the array's terminating
// NUL, so the page is sent without a trailing zero byte.
const std::string& statusPageHtml() {
    // A function-local static is initialised once even when the first calls come from several
    // threads, and the returned reference stays valid until the program ends.
    static const std::string page(kPage, sizeof kPage - 1);
    // Every caller gets the same object, so no copy of the page is made per request unless the
    // caller makes one.
    return page;
}

}  // namespace ot
