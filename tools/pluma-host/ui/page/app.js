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

function paramInput(p, serviceId, queryId) {
  const id = "param-" + p.key;
  const def = p.default;
  if (Array.isArray(p.options) && p.options.length) {
    const sel = el("select", { id });
    fillSelect(sel, [["", ""], ...p.options.map((o) => [JSON.stringify(o.value), o.label || String(o.value)])]);
    if (def !== undefined) sel.value = JSON.stringify(def);
    return sel;
  }
  if (p.fetchOptions) {
    const sel = el("select", { id, "data-fetch": "1" });
    sel.append(el("option", { value: "" }, "(loading options…)"));
    loadOptions(p, sel, serviceId, queryId);
    return sel;
  }
  if (p.type === "boolean") {
    const box = el("input", { id, type: "checkbox" });
    box.checked = def === true;
    return box;
  }
  if (p.type === "array" || p.type === "object") {
    return el("textarea", { id, rows: 2, placeholder: p.placeholder || (p.type === "array" ? "[ … ] (JSON)" : "{ … } (JSON)") },
      def === undefined ? "" : JSON.stringify(def));
  }
  const input = el("input", { id, type: p.type === "number" ? "number" : "text", placeholder: p.placeholder || "" });
  if (def !== undefined && def !== null) input.value = String(def);
  return input;
}

async function loadOptions(p, sel, serviceId, queryId) {
  try {
    const opts = await api("POST", `options/${serviceId}/${queryId}/${p.key}`, { params: {} });
    fillSelect(sel, [["", ""], ...(opts || []).map((o) => [JSON.stringify(o.value), o.label || String(o.value)])]);
    if (p.default !== undefined) sel.value = JSON.stringify(p.default);
  } catch (err) {
    fillSelect(sel, [["", "(options failed: " + err.message + ")"]]);
  }
}

async function selectQuery() {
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
    box.append(paramInput(p, serviceId, q));
    if (p.description) box.append(el("div", { class: "description" }, p.description));
  }
}

function selectService() {
  fillSelect($("query"), queriesOf(spec, $("service").value));
  return selectQuery();
}

function paramValues() {
  const out = {};
  for (const p of (queryDef && queryDef.params) || []) {
    const input = $("param-" + p.key);
    if (!input) continue;
    let v;
    if (input.tagName === "SELECT") v = input.value === "" ? undefined : JSON.parse(input.value);
    else if (input.type === "checkbox") v = input.checked;
    else if (input.tagName === "TEXTAREA") v = input.value.trim() === "" ? undefined : JSON.parse(input.value);
    else if (input.type === "number") v = input.value === "" ? undefined : Number(input.value);
    else v = input.value === "" ? undefined : input.value;
    if (v === undefined && p.required) throw Object.assign(new Error(`"${p.name || p.key}" is required`), { source: "page" });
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

function fieldType(f) {
  const info = f.typeInfo || {};
  return info.frame ? (info.nullable ? "*" : "") + info.frame : f.type || "";
}

function labelsText(labels) {
  return labels ? Object.entries(labels).map(([k, v]) => `${k}=${v}`).join(", ") : "";
}

function cellText(field, v) {
  if (v === null || v === undefined) return "null";
  if (field.type === "time" && typeof v === "number") return new Date(v).toISOString();
  return typeof v === "object" ? JSON.stringify(v) : String(v);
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

// A line chart of every number field over the first time field.
function frameChart(fields, values, width) {
  const t = fields.findIndex((f) => f.type === "time");
  const nums = fields.map((f, i) => [f, i]).filter(([f]) => f.type === "number");
  if (t < 0 || nums.length === 0 || !window.uPlot) return null;
  const order = values[t].map((_, i) => i).filter((i) => values[t][i] !== null).sort((a, b) => values[t][a] - values[t][b]);
  const data = [order.map((i) => values[t][i] / 1000), ...nums.map(([, c]) => order.map((i) => values[c][i]))];
  const palette = ["#2f6fd6", "#e8590c", "#2b8a3e", "#ae3ec9", "#c92a2a", "#1098ad"];
  const series = [{}, ...nums.map(([f], k) => ({
    label: f.name + (f.labels ? " {" + labelsText(f.labels) + "}" : ""),
    stroke: palette[k % palette.length], width: 2,
  }))];
  const box = el("div", { class: "chart" });
  charts.push(new uPlot({ width, height: 280, series }, data, box));
  return box;
}

function showResults(answer) {
  for (const c of charts) c.destroy();
  charts = [];
  const out = $("results");
  out.replaceChildren();
  const executed = [];
  for (const r of answer.results || []) {
    if (r.error) {
      const box = el("div");
      showError(box, { message: r.error, source: r.errorSource });
      out.append(box);
    }
    (r.frames || []).forEach((frame, n) => {
      const schema = frame.schema || {};
      const meta = schema.meta || {};
      if (meta.executedQueryString) executed.push(meta.executedQueryString);
      const fields = schema.fields || [];
      if (!fields.length) return;
      const values = (frame.data && frame.data.values) || [];
      const box = el("div", { class: "frame" }, el("h2", {}, schema.name || `Frame ${n + 1}`));
      out.append(box);
      const chart = frameChart(fields, values, Math.max(300, box.clientWidth - 30));
      if (chart) box.append(chart);
      box.append(frameTable(fields, values));
    });
  }
  const ex = $("executed");
  ex.hidden = executed.length === 0;
  ex.replaceChildren(...executed.map((u) => el("div", { class: "url" }, "Executed: ", el("code", {}, u))));
}

async function run() {
  const status = $("status");
  $("results").replaceChildren();
  $("executed").hidden = true;
  let body;
  try {
    body = Object.assign({ serviceId: $("service").value, queryType: $("query").value, params: paramValues() }, rangeMs());
  } catch (err) {
    showError($("results"), err);
    return;
  }
  status.textContent = "running…";
  try {
    const answer = await api("POST", "query", body);
    status.replaceChildren(el("span", { id: "took" }, `took ${answer.durationMs} ms`));
    showResults(answer);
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
