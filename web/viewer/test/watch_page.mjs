// Opens a viewer page in headless Chromium, as a user's browser would, and prints what the page
// holds every 250 ms, one JSON line each, until SIGTERM or SIGINT: the end-to-end tests watch the
// page of an `ovix viz` they run this way (its rows across a takeover of its device).
//   node watch_page.mjs URL
// A line: "ms" since the page was open, "rows" and "temporal" (rows of temporal entities) that
// arrived, the status text the page shows, its connection's state and reconnects, the newest time
// of each timeline, and the errors of the page and of its script. A page that does not open
// within openViewer's wait ends the program with 1 and its reason on standard error.
import { chromium, chromiumArgs, openViewer, startHarness } from "./harness.mjs";

const url = process.argv[2];
const harness = await startHarness();
const browser = await chromium.launch({
  executablePath: process.env.OVIX_CHROMIUM, args: chromiumArgs(harness.port), headless: true,
});
let ending = false;
async function end(code) {
  if (ending) return;
  ending = true;
  await browser.close().catch(() => {});
  harness.close();
  process.exit(code);
}
process.on("SIGTERM", () => end(0));
process.on("SIGINT", () => end(0));

try {
  const pageErrors = [];
  const { frame } = await openViewer(browser, url, pageErrors);
  const opened = performance.now();
  for (;;) {
    const seen = await frame.evaluate(() => {
      const v = window.__ovixViewer;
      const timelines = {};
      for (const [name, t] of Object.entries(v.timelines)) timelines[name] = t.max;
      return {
        rows: v.rows,
        temporal: Object.values(v.temporalRows).reduce((a, b) => a + b, 0),
        status: document.getElementById("status").textContent,
        connection: v.connection,
        reconnects: v.reconnects,
        timelines,
        errors: v.errors,
      };
    });
    seen.page_errors = pageErrors;
    seen.ms = Math.round(performance.now() - opened);
    process.stdout.write(`${JSON.stringify(seen)}\n`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
} catch (error) {
  if (!ending) process.stderr.write(`${error.stack || error}\n`);
  await end(1);
}
