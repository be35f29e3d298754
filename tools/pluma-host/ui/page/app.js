// The playground page: builds the query form from the plugin's editor
// routes, runs queries and the health check through pluma-host's API, and
// shows frames as tables and, for time series, as line charts.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
let spec = null;        // answer of /spec/query
let queryDef = null;    // answer of /spec/query/QUERY
let charts = [];
let formGeneration = 0;  // a newer choice of query discards older answers

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (v !== undefined && v !== null) e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

async function api(method, path, body) {
  const resp = await fetch("api/" + path, {
    method,
    headers: Object.assign({ "X-Pluma-Token": token }, body === undefined ? {} : { "Content-Type": "application/json" }),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await resp.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { /* not JSON: shown as text */ }
  if (!resp.ok) {
    const err = new Error((json && json.error) || text || resp.statusText);
    err.source = (json && json.errorSource) || "plugin";
    throw err;
  }
  return json;
}

function showError(target, err) {
  target.replaceChildren(el("div", { class: "error", id: "error" },
    el("strong", {}, "Error"), " (source: ", el("span", { class: "source" }, err.source || "plugin"), "): ",
    el("span", { class: "message" }, err.message)));
}

// ---- the form -----------------------------------------------------------

function fillSelect(select, items) {
  select.replaceChildren(...items.map(([value, label]) => el("option", { value }, label)));
}

function servicesOf(s) {
  const defs = (s.$defs && s.$defs.services) || {};
  return (s.services || []).map((id) => [id, (defs[id] && defs[id].name) || id]);
}

function queriesOf(s, serviceId) {
  const svc = ((s.$defs && s.$defs.services) || {})[serviceId] || {};
  const defs = (s.$defs && s.$defs.queries) || {};
  return (svc.queries || []).map((id) => [id, (defs[id] && defs[id].name) || id]);
}

// Inputs start empty: a parameter left empty is not sent, and the plugin
// applies its default (variables and macros expanded) as on any other
// query. The default shows as the placeholder, or as the empty choice.
function hasDefault(p) {
  return p.default !== undefined && p.default !== null && p.default !== "";
}

function defaultText(p) {
  return typeof p.default === "string" ? p.default : JSON.stringify(p.default);
}

// The empty choice of a list: "Percent (default)" when the default is
// one of the options (or was, before the list narrowed), the default's
// text otherwise.
function emptyChoice(p, options, sel) {
  if (!hasDefault(p)) return ["", ""];
  const match = options.find(([value]) => value === JSON.stringify(p.default));
  if (match && sel) sel.dataset.defaultLabel = match[1];
  const label = match ? match[1] : (sel && sel.dataset.defaultLabel) || defaultText(p);
  return ["", label + " (default)"];
}

function optionItems(list) {
  return (list || []).map((o) => [JSON.stringify(o.value), o.label || String(o.value)]);
}

function paramInput(p) {
  const id = "param-" + p.key;
  if (Array.isArray(p.options) && p.options.length) {
    const sel = el("select", { id });
    const items = optionItems(p.options);
    fillSelect(sel, [emptyChoice(p, items), ...items]);
    return sel;
  }
  if (p.fetchOptions) {
    const sel = el("select", { id, "data-fetch": "1" });
    sel.append(el("option", { value: "" }, "(loading options…)"));
    return sel;
  }
  if (p.type === "boolean") {
    // Sent only once the operator ticks or clears it.
    const box = el("input", { id, type: "checkbox" });
    box.checked = p.default === true || p.default === "true";
    box.addEventListener("change", () => { box.dataset.touched = "1"; });
    return box;
  }
  const placeholder = hasDefault(p) ? defaultText(p) : p.placeholder || "";
  if (p.type === "array" || p.type === "object") {
    return el("textarea", { id, rows: 2, placeholder: placeholder || (p.type === "array" ? "[ … ] (JSON)" : "{ … } (JSON)") });
  }
  return el("input", { id, type: p.type === "number" ? "number" : "text", placeholder });
}

// Option lists are asked for with the form's current values, so a list
// that depends on another parameter narrows as that one is filled in.
// A newer request for the same list discards the answer of an older one.
async function loadOptions(p, sel, serviceId, queryId) {
  const request = String(Number(sel.dataset.request || 0) + 1);
  sel.dataset.request = request;
  const chosen = sel.value;
  let params;
  try {
    params = paramValues({ partial: true });
  } catch (err) {
    params = {};
  }
  delete params[p.key];
  try {
    const opts = await api("POST", `options/${serviceId}/${queryId}/${p.key}`, { params });
    if (sel.dataset.request !== request) return;
    const items = optionItems(opts);
    fillSelect(sel, [emptyChoice(p, items, sel), ...items]);
    if (items.some(([value]) => value === chosen)) sel.value = chosen;
  } catch (err) {
    if (sel.dataset.request !== request) return;
    fillSelect(sel, [["", "(options failed: " + err.message + ")"]]);
  }
}

function reloadOptions(serviceId, queryId, except) {
  for (const p of (queryDef && queryDef.params) || []) {
    const sel = $("param-" + p.key);
    if (p.fetchOptions && sel && p.key !== except) loadOptions(p, sel, serviceId, queryId);
  }
}

async function selectQuery() {
  stopLive();
  const box = $("params");
  box.replaceChildren();
  queryDef = null;
  const generation = ++formGeneration;
  const serviceId = $("service").value, q = $("query").value;
  if (!q) return;
  let def;
  try {
    def = await api("GET", "spec/query/" + encodeURIComponent(q));
  } catch (err) {
    if (generation === formGeneration) showError(box, err);
    return;
  }
  if (generation !== formGeneration) return;
  queryDef = def;
  for (const p of queryDef.params || []) {
    if (p.hidden === true) continue;
    box.append(el("label", { for: "param-" + p.key, class: p.required ? "required" : "" }, p.name || p.key));
    const input = paramInput(p);
    input.addEventListener("change", () => reloadOptions(serviceId, q, p.key));
    box.append(input);
    if (p.description) box.append(el("div", { class: "description" }, p.description));
  }
  // A live query is asked for live, and its answer followed, unless the
  // operator clears the box.
  if (queryDef.live) {
    box.append(el("label", { for: "follow-live" }, "Follow live"));
    const follow = el("input", { id: "follow-live", type: "checkbox" });
    follow.checked = true;
    box.append(follow);
  }
  reloadOptions(serviceId, q, null);
}

function selectService() {
  fillSelect($("query"), queriesOf(spec, $("service").value));
  return selectQuery();
}

// The values the operator gave; with partial, a missing required value is
// no error (an options request goes out before the form is complete).
function paramValues({ partial = false } = {}) {
  const out = {};
  for (const p of (queryDef && queryDef.params) || []) {
    const input = $("param-" + p.key);
    if (!input) continue;
    let v;
    if (input.tagName === "SELECT") v = input.value === "" ? undefined : JSON.parse(input.value);
    else if (input.type === "checkbox") v = input.dataset.touched ? input.checked : undefined;
    else if (input.tagName === "TEXTAREA") v = input.value.trim() === "" ? undefined : JSON.parse(input.value);
    else if (input.type === "number") v = input.value === "" ? undefined : Number(input.value);
    else v = input.value === "" ? undefined : input.value;
    if (v === undefined && p.required && !hasDefault(p) && !partial)
      throw Object.assign(new Error(`"${p.name || p.key}" is required`), { source: "page" });
    if (v !== undefined) out[p.key] = v;
  }
  return out;
}

// ---- time range --------------------------------------------------------

function localInputValue(ms) {
  const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60000);
  return d.toISOString().slice(0, 19);
}

function setLast(ms) {
  const now = Date.now();
  $("from").value = localInputValue(now - ms);
  $("to").value = localInputValue(now);
}

function rangeMs() {
  const from = new Date($("from").value).getTime(), to = new Date($("to").value).getTime();
  if (!Number.isFinite(from) || !Number.isFinite(to) || from > to)
    throw Object.assign(new Error("the time range is not valid"), { source: "page" });
  return { from, to };
}

// ---- results -----------------------------------------------------------

// pluma-host names each field's type as the command line does.
function fieldType(f) {
  return f.typeName || f.type || "";
}

function labelsText(labels) {
  return labels ? Object.entries(labels).map(([k, v]) => `${k}=${v}`).join(", ") : "";
}

function cellText(field, v) {
  if (v === null || v === undefined) return "null";
  if (field.type === "time" && typeof v === "number") return new Date(v).toISOString();
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

// A frame's heading: its name (else the query's) and the labels every
// one of its labelled fields shares (the series of a multi-frame answer
// differ only there).
function frameTitle(schema, fields, fallback) {
  const labelled = fields.filter((f) => f.labels && Object.keys(f.labels).length);
  let shared = null;
  for (const f of labelled) {
    if (shared === null) shared = { ...f.labels };
    else for (const k of Object.keys(shared)) if (shared[k] !== f.labels[k]) delete shared[k];
  }
  const labels = shared && Object.keys(shared).length ? "{" + labelsText(shared) + "}" : "";
  return [schema.name || fallback, labels].filter(Boolean).join(" ");
}

// RFC 3339: a date, "T" (or t or a space), a time of day, "Z" or an offset.
const rfc3339 = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

function rfc3339Millis(text) {
  if (typeof text !== "string" || !rfc3339.test(text)) return NaN;
  return new Date(text.replace(" ", "T").toUpperCase()).getTime();
}

// The chart's time axis in milliseconds: the first time field; in a frame
// marked as a time series, else the first text field whose every value
// reads as RFC 3339.
function timeAxis(schema, fields, values) {
  const t = fields.findIndex((f) => f.type === "time");
  if (t >= 0) return { index: t, ms: values[t] || [] };
  const type = (schema.meta && schema.meta.type) || "";
  if (!type.startsWith("timeseries")) return null;
  for (let i = 0; i < fields.length; i++) {
    if (fields[i].type !== "string") continue;
    const column = values[i] || [];
    const ms = column.map((v) => (v === null ? null : rfc3339Millis(v)));
    if (ms.some((m) => m !== null) && ms.every((m) => m === null || Number.isFinite(m))) return { index: i, ms };
  }
  return null;
}

function frameTable(fields, values) {
  const rows = values.length ? Math.max(...values.map((c) => (c ? c.length : 0))) : 0;
  const head = el("tr", {}, ...fields.map((f) => el("th", {}, f.name || "",
    el("span", { class: "type" }, fieldType(f)),
    ...(f.labels ? [el("span", { class: "labels" }, labelsText(f.labels))] : []))));
  const body = [];
  for (let r = 0; r < rows; r++)
    body.push(el("tr", {}, ...fields.map((f, i) => el("td", {}, cellText(f, values[i] ? values[i][r] : null)))));
  return el("div", { class: "tablewrap" }, el("table", {}, el("thead", {}, head), el("tbody", {}, ...body)));
}

// A line chart of every number field over the time axis; none for a
// table without one.
function frameChart(schema, fields, values, width) {
  const axis = timeAxis(schema, fields, values);
  const nums = fields.map((f, i) => [f, i]).filter(([f]) => f.type === "number");
  if (!axis || nums.length === 0 || !window.uPlot) return null;
  const ms = axis.ms;
  const order = ms.map((_, i) => i).filter((i) => ms[i] !== null).sort((a, b) => ms[a] - ms[b]);
  const data = [order.map((i) => ms[i] / 1000), ...nums.map(([, c]) => order.map((i) => values[c][i]))];
  const palette = ["#2f6fd6", "#e8590c", "#2b8a3e", "#ae3ec9", "#c92a2a", "#1098ad"];
  const series = [{}, ...nums.map(([f], k) => ({
    label: f.name + (f.labels ? " {" + labelsText(f.labels) + "}" : ""),
    stroke: palette[k % palette.length], width: 2,
  }))];
  const box = el("div", { class: "chart", "data-time-field": fields[axis.index].name || "" });
  charts.push(new uPlot({ width, height: 280, series }, data, box));
  return box;
}

// Draws a frame's chart and table into its box (again on each live
// packet: the chart it had is replaced).
function drawFrame(shown) {
  const { box, schema, fields, values } = shown;
  if (shown.chart) {
    shown.chart.destroy();
    charts = charts.filter((c) => c !== shown.chart);
  }
  box.replaceChildren(el("h2", {}, frameTitle(schema, fields, shown.queryName)));
  const chart = frameChart(schema, fields, values, Math.max(300, box.clientWidth - 30));
  shown.chart = chart ? charts[charts.length - 1] : null;
  if (chart) box.append(chart);
  box.append(frameTable(fields, values));
}

// Returns the frames drawn, each {box, schema, fields, values, chart}.
function showResults(answer, queryName) {
  for (const c of charts) c.destroy();
  charts = [];
  const out = $("results");
  out.replaceChildren();
  const shown = [];
  // The frames of one request all carry its executed request: it is shown
  // once.
  const executed = [];
  for (const r of answer.results || []) {
    if (r.error) {
      const box = el("div");
      showError(box, { message: r.error, source: r.errorSource });
      out.append(box);
    }
    for (const frame of r.frames || []) {
      const schema = frame.schema || {};
      const meta = schema.meta || {};
      if (meta.executedQueryString && !executed.includes(meta.executedQueryString)) executed.push(meta.executedQueryString);
      const fields = schema.fields || [];
      if (!fields.length) continue;
      const values = (frame.data && frame.data.values) || [];
      const box = el("div", { class: "frame" });
      out.append(box);
      const f = { box, schema, fields, values, queryName, chart: null };
      drawFrame(f);
      shown.push(f);
    }
  }
  const ex = $("executed");
  ex.hidden = executed.length === 0;
  ex.replaceChildren(...executed.map((u) => el("div", { class: "url" }, "Executed: ", el("code", {}, u))));
  return shown;
}

// ---- live queries ------------------------------------------------------

// An answer whose frame names a live channel is followed at once: the
// server follows the plugin's stream and sends each packet as an event;
// running again, choosing another query or leaving the page ends it.
let live = null;  // {abort: AbortController, channel}

function followedChannel() {
  return live ? live.channel : "";
}

function stopLive() {
  if (live) live.abort.abort();
  live = null;
  const badge = $("live");
  if (badge) badge.remove();
}

function sameFields(a, b) {
  const key = (fs) => JSON.stringify(fs.map((f) => [f.name, f.type, f.labels || null]));
  return key(a) === key(b);
}

// Append mode adds the rows newer than the newest shown (the first packet
// repeats what the answer had), replace mode swaps the frame's data.
function applyPacket(shown, packet, mode) {
  if (packet.schema) {
    const fields = packet.schema.fields || [];
    const changed = !sameFields(fields, shown.fields);
    shown.schema = packet.schema;
    if (changed) {
      shown.fields = fields;
      shown.values = fields.map(() => []);
    }
  }
  const incoming = (packet.data && packet.data.values) || [];
  if (mode === "replace") {
    shown.values = incoming;
  } else {
    const axis = timeAxis(shown.schema, shown.fields, shown.values);
    const newest = axis && axis.ms.length ? Math.max(...axis.ms.filter((m) => m !== null)) : -Infinity;
    const rows = incoming.length ? incoming[0].length : 0;
    const t = axis ? axis.index : -1;
    const ms = t >= 0 ? timeAxis(shown.schema, shown.fields, incoming).ms : [];
    shown.values = shown.fields.map((_, c) => (shown.values[c] || []).slice());
    for (let r = 0; r < rows; r++) {
      if (t >= 0 && !(ms[r] > newest)) continue;
      shown.fields.forEach((_, c) => shown.values[c].push(incoming[c] ? incoming[c][r] : null));
    }
  }
  drawFrame(shown);
}

// Server-sent events from a streamed answer, handed on as they come.
async function readEvents(resp, onEvent) {
  const reader = resp.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffered += value;
    let end;
    while ((end = buffered.indexOf("\n\n")) >= 0) {
      const block = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      let event = "message";
      const data = [];
      for (const line of block.split("\n")) {
        if (line.startsWith("event: ")) event = line.slice(7);
        else if (line.startsWith("data: ")) data.push(line.slice(6));
      }
      if (data.length) onEvent(event, data.join("\n"));
    }
  }
}

async function followLive(shown, channel, mode) {
  stopLive();
  const mine = { abort: new AbortController(), channel };
  live = mine;
  const badge = el("span", { id: "live", class: "live" }, "● following live");
  $("status").append(" ", badge);
  try {
    const resp = await fetch("api/live", {
      method: "POST",
      headers: { "X-Pluma-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify({ channel }),
      signal: mine.abort.signal,
    });
    if (!resp.ok) {
      const text = await resp.text();
      let message = text;
      try { message = JSON.parse(text).error || text; } catch (e) { /* plain text */ }
      throw Object.assign(new Error(message), { source: "plugin" });
    }
    await readEvents(resp, (event, data) => {
      if (live !== mine) return;
      if (event === "error") throw Object.assign(new Error(JSON.parse(data).error), { source: "plugin" });
      if (event === "message") applyPacket(shown, JSON.parse(data), mode);
    });
    if (live === mine) badge.textContent = "live stream ended";
  } catch (err) {
    if (live !== mine || err.name === "AbortError") return;
    badge.textContent = "live stream failed: " + err.message;
  }
  if (live === mine) live = null;
}

async function run() {
  stopLive();
  const status = $("status");
  $("results").replaceChildren();
  $("executed").hidden = true;
  let body;
  try {
    body = Object.assign({ serviceId: $("service").value, queryType: $("query").value, params: paramValues() }, rangeMs());
    if ($("follow-live") && $("follow-live").checked) body.live = true;
  } catch (err) {
    showError($("results"), err);
    return;
  }
  status.textContent = "running…";
  try {
    const answer = await api("POST", "query", body);
    status.replaceChildren(el("span", { id: "took" }, `took ${answer.durationMs} ms`));
    const query = $("query");
    const shown = showResults(answer, query.selectedIndex >= 0 ? query.options[query.selectedIndex].textContent : "");
    const followed = shown.find((f) => f.schema.meta && typeof f.schema.meta.channel === "string");
    if (followed) followLive(followed, followed.schema.meta.channel, (queryDef && queryDef.live && queryDef.live.mode) || "append");
  } catch (err) {
    status.textContent = "";
    showError($("results"), err);
  }
}

async function health() {
  const box = $("healthResult");
  box.hidden = false;
  box.textContent = "checking…";
  try {
    const h = await api("POST", "health");
    box.replaceChildren(el("div", { id: "healthStatus", class: h.status === "OK" ? "ok" : "error" }, "Health: " + h.status),
      el("table", { id: "healthTable" },
        el("thead", {}, el("tr", {}, el("th", {}, "Service"), el("th", {}, "Status"), el("th", {}, "Result"))),
        el("tbody", {}, ...(h.services || []).map((r) => el("tr", {},
          el("td", {}, r.service), el("td", { class: r.status }, r.status), el("td", {}, r.message))))));
  } catch (err) {
    showError(box, err);
  }
}

async function start() {
  setLast(3600000);
  for (const b of document.querySelectorAll("#range button")) b.addEventListener("click", () => setLast(Number(b.dataset.last)));
  $("run").addEventListener("click", run);
  $("health").addEventListener("click", health);
  $("service").addEventListener("change", selectService);
  $("query").addEventListener("change", selectQuery);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); run(); }
  });
  try {
    spec = await api("GET", "spec/query");
    fillSelect($("service"), servicesOf(spec));
    await selectService();
    document.body.dataset.ready = "1";
  } catch (err) {
    showError($("results"), err);
  }
}

start();
