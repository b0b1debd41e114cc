// Measures the page on viz-demo's scene (glove by default) in headless Chromium: the main-thread
// time of each animation frame (p50, p95, from window.__ovixViewer.frameTimes), frames per
// second, rows applied per second against rows logged, and rows dropped for the page. A target,
// not a test: prints one line of JSON.
//
//   OVIX_VIEWER_NODE_DIR=... OVIX_VIZ_DEMO=... OVIX_CHROMIUM=... node frame_times.mjs [glove|hand] [seconds]
import { chromium, chromiumArgs, openViewer, startDemo, startHarness } from "./harness.mjs";

const scene = process.argv[2] || "glove";
const seconds = Number(process.argv[3] || 30);
const harness = await startHarness();
const { child, url } = await startDemo(scene, harness.profile, seconds + 40);
const browser = await chromium.launch({ executablePath: process.env.OVIX_CHROMIUM, args: chromiumArgs(harness.port), headless: true });
try {
  const errors = [];
  const { frame } = await openViewer(browser, url, errors);
  await frame.waitForTimeout(2000); // warm-up: first uploads and shader compiles
  const start = await frame.evaluate(() => {
    const s = window.__ovixViewer;
    s.frameTimes.length = 0;
    return { rows: s.rows, dropped: s.dropped, at: performance.now() };
  });
  await frame.waitForTimeout(seconds * 1000);
  const end = await frame.evaluate(() => {
    const s = window.__ovixViewer;
    return { rows: s.rows, dropped: s.dropped, at: performance.now(), times: s.frameTimes.slice(), errors: s.errors.slice() };
  });
  const times = end.times.sort((a, b) => a - b);
  const pick = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * times.length))] : NaN);
  const elapsed = (end.at - start.at) / 1000;
  console.log(JSON.stringify({
    scene, seconds: Math.round(elapsed * 10) / 10, frames: times.length,
    fps: Math.round((times.length / elapsed) * 10) / 10,
    p50_ms: Math.round(pick(0.5) * 100) / 100, p95_ms: Math.round(pick(0.95) * 100) / 100,
    rows_per_s: Math.round((end.rows - start.rows) / elapsed), dropped: end.dropped - start.dropped,
    errors: [...errors, ...end.errors],
  }));
} finally {
  await browser.close();
  child.kill("SIGTERM");
  harness.close();
}
