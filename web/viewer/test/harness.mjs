// What the browser tests and the frame-time measurement share: a refusing loopback proxy, a
// fresh browser profile, Chromium's arguments (nothing may leave the machine: every request but
// loopback goes to the refusing proxy, and no name but loopback ones resolves), viz-demo.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.OVIX_VIEWER_NODE_DIR, "package.json"));
export const { chromium } = require("playwright-core");

export function chromiumArgs(port) {
  return [
    "--headless=new",
    ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
    "--use-angle=swiftshader",
    "--enable-unsafe-swiftshader",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--no-first-run",
    "--no-default-browser-check",
    "--metrics-recording-only",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    `--proxy-server=http://127.0.0.1:${port}`,
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
  ];
}

// The refusing proxy and the profile directory (also viz-demo's HOME).
export async function startHarness() {
  const refuser = createServer((socket) => socket.destroy());
  await new Promise((resolve) => refuser.listen(0, "127.0.0.1", resolve));
  const profile = mkdtempSync(join(tmpdir(), "ovix-viewer-profile-"));
  return {
    port: refuser.address().port,
    profile,
    close() {
      refuser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function startDemo(scene, home, seconds = 60) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.OVIX_VIZ_DEMO, [scene, "--seconds", String(seconds)], {
      env: { HOME: home, PATH: "/usr/bin:/bin" },
      stdio: ["ignore", "pipe", "inherit"],
    });
    let out = "";
    const timer = setTimeout(() => reject(new Error("viz-demo printed no URL within 10 s")), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/Viewer: (\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.on("exit", (code) => reject(new Error(`viz-demo ended with ${code}`)));
  });
}

// Opens the viewer URL and returns the page's viewer frame once the replay is done and the
// layout is known.
export async function openViewer(browser, url, errors) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  const frame = page.frames().find((f) => f.url().includes("/viewer/index.html")) ||
    (await (await page.waitForSelector("iframe")).contentFrame());
  await frame.waitForFunction(
    () => window.__ovixViewer && window.__ovixViewer.replayDone && window.__ovixViewer.layoutTree &&
      window.__ovixViewer.rows > 50,
    null, { timeout: 20000 });
  return { page, frame };
}

// The real commands: ovix-sim with `simArgs` on a free loopback port, then `ovix viz` against
// it (HOME the profile directory); resolves to the viewer URL, both processes (`sim`, `viz`) and
// a stop that ends both: Ctrl+C to the command (resumed first, in case a test stopped it), and
// the simulator once the command has ended (at most 10 s later), so that the command's
// disconnect finds its device.
export function startLiveViz(simArgs, home) {
  const bin = process.env.OVIX_BIN_DIR;
  const env = { HOME: home, PATH: "/usr/bin:/bin", NO_COLOR: "1", TERM: "dumb" };
  return new Promise((resolve, reject) => {
    const sim = spawn(join(bin, "ovix-sim"), ["--bind", "127.0.0.1:0", ...simArgs], {
      env, stdio: ["ignore", "pipe", "inherit"],
    });
    let viz = null;
    const stop = async () => {
      if (viz && viz.exitCode === null && viz.signalCode === null) {
        const ended = new Promise((done) => viz.once("exit", done));
        viz.kill("SIGCONT");
        viz.kill("SIGINT");
        let timer;
        await Promise.race([ended, new Promise((done) => { timer = setTimeout(done, 10000); })]);
        clearTimeout(timer);
      }
      sim.kill("SIGCONT");
      sim.kill("SIGTERM");
    };
    const timer = setTimeout(() => {
      stop();
      reject(new Error("ovix viz printed no viewer address within 20 s"));
    }, 20000);
    let simOut = "";
    sim.stdout.on("data", (d) => {
      simOut += d;
      const m = simOut.match(/"address":"([^"]+)"/);
      if (!m || viz) return;
      viz = spawn(join(bin, "ovix"), ["--address", `udp://${m[1]}`, "viz", "--no-open", "--no-zero"], {
        env, stdio: ["ignore", "ignore", "pipe"],
      });
      let err = "";
      viz.stderr.on("data", (e) => {
        err += e;
        const v = err.match(/Viewer: (\S+)/);
        if (v) {
          clearTimeout(timer);
          resolve({ url: v[1], stop, stderr: () => err, sim, viz });
        }
      });
    });
  });
}
