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

  // A form from the parameter definitions, with its option list.
  await pick(page, "series", "usage");
  const hostOptions = await page.$$eval("#param-host option", (os) => os.map((o) => o.textContent));
  check(hostOptions.includes("Host B"), "parameter options fetched through the options route: " + hostOptions.join(", "));
  const unit = await page.$eval("#param-unit", (e) => e.options[e.selectedIndex].textContent);
  check(unit === "Percent", "a parameter's own option list, its default chosen: " + unit);
  await page.click('#range button[data-last="86400000"]');
  await runAndWait(page, "click");
  const chart = await page.evaluate(() => ({
    canvas: document.querySelectorAll(".chart canvas").length,
    series: [...document.querySelectorAll(".chart .u-legend .u-series")].length - 1,
  }));
  check(chart.canvas === 1 && chart.series === 2, `chart drawn with one series per number field (${JSON.stringify(chart)})`);
  await page.screenshot({ path: screenshot });
  console.log("screenshot written to " + screenshot);

  await pick(page, "series", "broken");
  await runAndWait(page, "click");
  const broken = await page.$eval("#results", (e) => (e.querySelector("#error .source") || {}).textContent || "");
  check(broken === "downstream", "a failing upstream answer shows source downstream");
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
