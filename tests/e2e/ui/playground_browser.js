// Drives the playground page in headless chromium: runs queries, checks
// tables, chart, errors and health, checks that every request without the
// token is refused and that the page asks no other host for anything.
// Usage: node playground_browser.js URL SCREENSHOT
// (NODE_MODULES: tests/node/node_modules; SETTINGS_SECRET: a secure setting
// that must never reach the page)
"use strict";
const path = require("path");
const http = require("http");
const fs = require("fs");
const os = require("os");
const { execFileSync } = require("child_process");
const puppeteer = require(path.join(process.env.NODE_MODULES, "puppeteer-core"));

const [pageURL, screenshot] = process.argv.slice(2);
const origin = new URL(pageURL).origin;
const failures = [];
function check(ok, what) {
  console.log((ok ? "ok   " : "FAIL ") + what);
  if (!ok) failures.push(what);
}

// One plain request, no cookies: the status code.
function status(target, headers) {
  return new Promise((resolve) => {
    const u = new URL(target, origin);
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method: "GET", headers },
      (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", () => resolve(0));
    req.end();
  });
}

// A POST to the live route, left open: its status, and the request to end.
function follow(channel, token) {
  const u = new URL("/api/live", origin);
  const req = http.request({ host: u.hostname, port: u.port, path: u.pathname, method: "POST",
    headers: { "X-Pluma-Token": token, "Content-Type": "application/json" } });
  const status = new Promise((resolve) => {
    req.on("response", (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", () => resolve(0));
  });
  req.end(JSON.stringify({ channel }));
  return { req, status };
}

// The body of a plain GET.
function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = "";
      res.on("data", (c) => { body += c; });
      res.on("end", () => resolve(body));
    }).on("error", reject);
  });
}

async function pick(page, service, query) {
  await page.select("#service", service);
  await page.waitForFunction((q) => [...document.querySelectorAll("#query option")].some((o) => o.value === q), {}, query);
  await page.select("#query", query);
  await page.waitForNetworkIdle({ idleTime: 200 });
}

async function runAndWait(page, how) {
  await page.evaluate(() => { document.getElementById("status").textContent = ""; });
  if (how === "keys") {
    await page.keyboard.down("Control");
    await page.keyboard.press("Enter");
    await page.keyboard.up("Control");
  } else {
    await page.click("#run");
  }
  await page.waitForFunction(() => document.getElementById("took") || document.getElementById("error"), { timeout: 60000 });
}

// The option labels of a list once they equal want (at most 10 s), else
// as they are then.
async function optionsOf(page, selector, want) {
  const labels = () => page.$$eval(selector + " option", (os) => os.map((o) => o.textContent));
  await page.waitForFunction((s, w) => [...document.querySelectorAll(s + " option")].map((o) => o.textContent).join("|") === w,
    { timeout: 10000 }, selector, want.join("|")).catch(() => {});
  return labels();
}

// The frames on the page: title, field types, whether charted.
function framesShown(page) {
  return page.$$eval(".frame", (fs) => fs.map((f) => ({
    title: f.querySelector("h2").textContent,
    types: [...f.querySelectorAll("th .type")].map((t) => t.textContent),
    charted: f.querySelector(".chart canvas") !== null,
  })));
}

// The failing query, health, the form and the chart of the spec file.
async function everyView(page) {
  // A query whose server is unreachable: its error and source (Ctrl+Enter runs).
  await pick(page, "postman_echo", "postman_get");
  await runAndWait(page, "keys");
  const err = await page.$eval("#results", (e) => ({
    source: (e.querySelector("#error .source") || {}).textContent || "",
    message: (e.querySelector("#error .message") || {}).textContent || "",
  }));
  check(err.source === "downstream" && err.message.length > 0, `failing query shows its error (${err.source}: ${err.message})`);

  // Health: one line per service check.
  await page.click("#health");
  await page.waitForSelector("#healthTable", { timeout: 60000 });
  const health = await page.$$eval("#healthTable tbody tr", (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));
  const byService = Object.fromEntries(health.map(([s, st]) => [s, st]));
  check(byService.httpbin === "OK" && byService.postman_echo === "ERROR" && byService.series === "OK" && health.length === 3,
    "health shows each service's result: " + health.map((r) => r.join(" ")).join(" | "));

  // A form from the parameter definitions, with its option lists. Inputs
  // start empty: the plugin applies each default, variables expanded.
  await pick(page, "series", "usage");
  const hostOptions = await optionsOf(page, "#param-host", ["Host A (default)", "Host A", "Host B", "Host C"]);
  check(hostOptions.join("|") === "Host A (default)|Host A|Host B|Host C",
    "parameter options fetched through the options route, the default as the empty choice: " + hostOptions.join(", "));
  const unit = await page.$eval("#param-unit", (e) => [e.value, e.options[e.selectedIndex].textContent]);
  check(unit[0] === "" && unit[1] === "Percent (default)", "a parameter's own option list, its default as the empty choice: " + unit);
  const region = await page.$eval("#param-region", (e) => [e.value, e.placeholder]);
  check(region[0] === "" && region[1] === "${region}", "a default is the placeholder, not the input's text: " + JSON.stringify(region));
  await page.click('#range button[data-last="86400000"]');
  await runAndWait(page, "click");
  const usageError = await page.$eval("#results", (e) => (e.querySelector("#error .message") || {}).textContent || "");
  check(usageError === "", "the defaults are applied by the plugin (a variable in a default expanded): " + usageError);
  const chart = await page.evaluate(() => ({
    canvas: document.querySelectorAll(".chart canvas").length,
    series: [...document.querySelectorAll(".chart .u-legend .u-series")].length - 1,
  }));
  check(chart.canvas === 1 && chart.series === 2, `chart drawn with one series per number field (${JSON.stringify(chart)})`);
  const typeNames = (await framesShown(page)).flatMap((f) => f.types);
  check(typeNames.length > 0 && typeNames.every((t) => /^(number|string|time|boolean|json|int64)\??$/.test(t)),
    "field types by their product names: " + typeNames.join(", "));
  await page.screenshot({ path: screenshot });
  console.log("screenshot written to " + screenshot);

  // A list that depends on another parameter narrows as that one is filled.
  await page.type("#param-region", "us");
  await page.$eval("#param-region", (e) => e.dispatchEvent(new Event("change")));
  const narrowed = await optionsOf(page, "#param-host", ["Host A (default)", "Host C"]);
  check(narrowed.join("|") === "Host A (default)|Host C", "options asked for with the form's values: " + narrowed.join(", "));

  // One frame a host: titled by its labels, each charted, the one request
  // shown once; a plain table is titled by its query and not charted.
  await pick(page, "series", "usage_by_host");
  await runAndWait(page, "click");
  const perHost = await framesShown(page);
  check(perHost.map((f) => f.title).join("|") === "Usage by host {host=a}|Usage by host {host=b}" && perHost.every((f) => f.charted),
    "frames titled by name and labels, each charted: " + JSON.stringify(perHost));
  const executedLines = await page.$$eval("#executed .url", (us) => us.length);
  check(executedLines === 1, `the executed request shown once for its ${perHost.length} frames (${executedLines} lines)`);
  await pick(page, "series", "hosts");
  await runAndWait(page, "click");
  const table = await framesShown(page);
  check(table.length === 1 && table[0].title === "Hosts" && !table[0].charted, "a plain table, not charted: " + JSON.stringify(table));

  // Times as text with a zone offset: read as RFC 3339 on the chart's axis.
  await pick(page, "series", "usage_text");
  await runAndWait(page, "click");
  const axis = await page.evaluate(() => {
    const cells = [...document.querySelectorAll(".frame .tablewrap tbody tr")].map((r) => r.cells[0].textContent);
    return { cells, x: charts.length ? [...charts[0].data[0]] : [] };
  });
  const want = axis.cells.map((c) => Date.parse(c) / 1000);
  check(axis.x.length === 12 && want.every((w, i) => Math.abs(w - axis.x[i]) < 1e-6),
    "times as text charted at their instants: " + JSON.stringify(axis));
  // The plugin reads such texts as times itself; a frame that comes marked
  // as a time series with its times still text gets them read by the page,
  // a table's texts are no time axis.
  const axes = await page.evaluate(() => {
    const fields = [{ name: "at", type: "string" }, { name: "v", type: "number" }];
    const values = [["2027-01-04T10:00:00Z", null, "2027-01-04t11:00:00.5+01:00"], [1, 2, 3]];
    return [{ meta: { type: "timeseries-wide" } }, {}].map((schema) => timeAxis(schema, fields, values));
  });
  const at10 = Date.UTC(2027, 0, 4, 10);
  check(JSON.stringify(axes) === JSON.stringify([{ index: 0, ms: [at10, null, at10 + 500] }, null]),
    "a time series' RFC 3339 texts as its time axis, a table's not: " + JSON.stringify(axes));

  // A live query: its channel followed, the chart gains the points the
  // series grows by; leaving the query ends the follow.
  await pick(page, "series", "usage_live");
  await runAndWait(page, "click");
  const pointsNow = () => page.evaluate(() => (charts.length === 1 ? charts[0].data[0].length : 0));
  const before = await pointsNow();
  const grew = await page.waitForFunction((n) => charts.length === 1 && charts[0].data[0].length >= n + 2,
    { timeout: 20000 }, before).then(() => true, () => false);
  const after = await pointsNow();
  const rows = await page.$$eval(".frame .tablewrap tbody tr", (rs) => rs.length);
  check(before > 0 && grew && rows === after, `a live query's chart gains points while followed (${before} → ${after}, ${rows} rows)`);
  // A few follows at a time: with the page's own, the fifth is refused.
  const channel = await page.evaluate(() => followedChannel());
  const followers = [0, 1, 2, 3].map(() => follow(channel, new URL(pageURL).searchParams.get("token")));
  const statuses = (await Promise.all(followers.map((f) => f.status))).sort();
  for (const f of followers) f.req.destroy();
  check(statuses.join() === "200,200,200,503", "at most 4 live follows at a time: " + statuses.join());

  await pick(page, "series", "broken");
  await runAndWait(page, "click");
  const broken = await page.$eval("#results", (e) => (e.querySelector("#error .source") || {}).textContent || "");
  check(broken === "downstream", "a failing upstream answer shows source downstream");
  check(!(await page.$("#live")), "leaving the live query stops following it on the page");
  // ...and in the plugin: its RunStream cancelled, the series is polled no more.
  const polls = async () => JSON.parse(await get(process.env.PLUMA_SERVER_URL_SERIES + "/stats")).live_polls;
  await new Promise((r) => setTimeout(r, 1500));
  const settled = await polls();
  await new Promise((r) => setTimeout(r, 3000));
  const later = await polls();
  check(settled > 0 && later === settled, `no live polls once the page left the query (${settled}, then ${later})`);
}

async function main() {
  const token = new URL(pageURL).searchParams.get("token");
  for (const [target, headers, what] of [
    ["/", {}, "page without token"],
    ["/?token=" + "0".repeat(32), {}, "page with a wrong token"],
    ["/app.js", {}, "script without token"],
    ["/api/spec/query", {}, "API without token"],
    ["/api/spec/query?token=" + token, {}, "API with the token only in the URL"],
    ["/api/spec/query", { "X-Pluma-Token": token, Host: "rebound.example:" + new URL(origin).port }, "API under another host name"],
  ]) check((await status(target, headers)) === 403, what + " is refused with 403");
  check((await status("/api/spec/query", { "X-Pluma-Token": token })) === 200, "API with the token answers 200");

  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "pluma-chromium-"));
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + userDataDir];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  const browser = await puppeteer.launch({ executablePath, args, headless: true, userDataDir });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);  // a slow CI machine
    await page.setViewport({ width: 1200, height: 900 });
    const foreign = [];
    const consoleErrors = [];
    page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
    const bodies = [];
    page.on("response", (r) => {
      const text = r.text().catch(() => "");
      bodies.push(text);
      if (r.status() >= 400) text.then((t) => consoleErrors.push(`${r.request().method()} ${r.url()} answered ${r.status()}: ${t}`));
    });
    await page.setRequestInterception(true);
    page.on("request", (r) => {
      if (new URL(r.url()).origin !== origin && !r.url().startsWith("data:")) { foreign.push(r.url()); r.abort(); }
      else r.continue();
    });

    const resp = await page.goto(pageURL, { waitUntil: "load" });
    const csp = resp.headers()["content-security-policy"] || "";
    check(csp.includes("default-src 'self'") && !csp.includes("unsafe-inline"), "strict Content-Security-Policy");
    await page.waitForSelector("body[data-ready]", { timeout: 30000 });
    const services = await page.$$eval("#service option", (os) => os.map((o) => o.value));
    const embedded = process.env.EMBEDDED_SPEC === "1";
    check(services.join() === (embedded ? "httpbin,postman_echo" : "httpbin,postman_echo,series"),
      "services of the " + (embedded ? "embedded spec" : "spec file") + " listed: " + services.join(", "));

    // The echo server: the echoed headers as a table, the executed URL.
    await pick(page, "httpbin", "get");
    await runAndWait(page, "click");
    const heads = await page.$$eval(".frame th", (ths) => ths.map((t) => t.firstChild.textContent));
    check(heads.includes("Host") && heads.includes("User-Agent"), "table of echoed headers: " + heads.join(", "));
    const executed = await page.$eval("#executed", (e) => (e.hidden ? "" : e.textContent));
    check(/Executed: http:\/\/127\.0\.0\.1:\d+\/get/.test(executed), "executed URL shown: " + executed);
    check(/took [\d.]+ ms/.test(await page.$eval("#status", (e) => e.textContent)), "time taken shown");

    if (!embedded) await everyView(page);
    const secret = process.env.SETTINGS_SECRET || "";
    const leaked = (await Promise.all(bodies)).filter((b) => secret && b.includes(secret)).length;
    check(secret !== "" && bodies.length > 5 && leaked === 0, `no answer of ${bodies.length} carries the secure setting`);
    check(foreign.length === 0, "no request to any other host" + (foreign.length ? ": " + foreign.join(", ") : ""));
    check(consoleErrors.length === 0, "no console errors" + (consoleErrors.length ? ": " + consoleErrors.join(" | ") : ""));
  } finally {
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log(failures.length ? `${failures.length} check(s) failed` : "all checks passed");
  process.exit(failures.length ? 1 : 0);
}, (e) => { console.log("FAIL " + (e && e.stack || e)); process.exit(1); });
