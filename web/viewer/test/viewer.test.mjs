// The viewer page in headless Chromium on viz-demo's glove and hand scenes. Nothing may leave
// the machine: every request but loopback goes to a refusing loopback proxy, and no name but
// loopback ones resolves. Run through run.mjs (which decides whether Chromium can start).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.OVIX_VIEWER_NODE_DIR, "package.json"));
const { chromium } = require("playwright-core");

let refuser;
let refuserPort;
let profile;

before(async () => {
  // A loopback proxy that refuses every request: the browser's own calls end here.
  refuser = createServer((socket) => socket.destroy());
  await new Promise((resolve) => refuser.listen(0, "127.0.0.1", resolve));
  refuserPort = refuser.address().port;
  profile = mkdtempSync(join(tmpdir(), "ovix-viewer-profile-"));
});

after(() => {
  refuser?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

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

function startDemo(scene) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.OVIX_VIZ_DEMO, [scene, "--seconds", "60"], {
      env: { HOME: profile, PATH: "/usr/bin:/bin" },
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

async function withViewer(scene, body) {
  const { child, url } = await startDemo(scene);
  const browser = await chromium.launch({
    executablePath: process.env.OVIX_CHROMIUM,
    args: chromiumArgs(refuserPort),
    headless: true,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(url);
    const frame = page.frames().find((f) => f.url().includes("/viewer/index.html")) ||
      (await (await page.waitForSelector("iframe")).contentFrame());
    await frame.waitForFunction(
      () => window.__ovixViewer && window.__ovixViewer.replayDone && window.__ovixViewer.layoutTree &&
        window.__ovixViewer.rows > 50,
      null, { timeout: 20000 });
    await body(frame, page);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    child.kill("SIGTERM");
  }
}

// Pixels of each 3-D view that differ from its background, read from the WebGL canvas.
async function viewPixels(frame) {
  return frame.evaluate(() => {
    const gl = document.getElementById("gl");
    const canvasRect = gl.getBoundingClientRect();
    const copy = document.createElement("canvas");
    copy.width = gl.width;
    copy.height = gl.height;
    const ctx = copy.getContext("2d");
    ctx.drawImage(gl, 0, 0);
    const out = {};
    for (const el of document.querySelectorAll(".view")) {
      if (el.querySelector("canvas.view2d")) continue;
      const r = el.getBoundingClientRect();
      const x = Math.round(r.left - canvasRect.left), y = Math.round(r.top - canvasRect.top);
      const w = Math.max(1, Math.round(r.width)), h = Math.max(1, Math.round(r.height));
      const data = ctx.getImageData(x, y, w, h).data;
      const bg = [data[0], data[1], data[2]];
      let differ = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - bg[0]) + Math.abs(data[i + 1] - bg[1]) + Math.abs(data[i + 2] - bg[2]) > 30) differ++;
      }
      out[el.dataset.name] = differ;
    }
    return out;
  });
}

test("glove scene: entities, layout, timelines, tactile pixels and drawn views", async () => {
  await withViewer("glove", async (frame) => {
    const s = await frame.evaluate(() => JSON.parse(JSON.stringify(window.__ovixViewer)));
    assert.equal(s.connection, "open");
    for (const path of ["world", "world/waist", "world/waist/l_wrist", "world/waist/l_wrist/hand/skeleton",
      "world/waist/l_wrist/hand/tactile", "world/waist/l_wrist/l_hand_emf_tx/emf/rx",
      "world/waist/l_wrist/l_hand_emf_tx/emf/rx_bounds", "tactile/display/raw"]) {
      assert.ok(s.entities.includes(path), path);
    }
    assert.deepEqual(Object.keys(s.timelines), ["device_time"]);
    assert.equal(s.timelines.device_time.kind, 2);
    assert.deepEqual(s.layoutTree, {
      container: "horizontal", name: "", children: [
        { view: "3D", name: "Ovix Glove", origin: "world" },
        { view: "2D", name: "Raw 24x31", origin: "tactile/display/raw" },
      ],
    });
    const pixels = await frame.evaluate(() => {
      const st = window.__ovixViewer;
      return st.latest("tactile/display/raw", "Image:rgba").slice(0, 4 * 31 * 3);
    });
    assert.deepEqual(pixels.slice(0, 4), [0, 0, 0, 0]); // -1: transparent
    assert.deepEqual(pixels.slice(4 * 31 * 0 + 4 * 5, 4 * 31 * 0 + 4 * 6), [42, 42, 42, 255]); // 0: dark grey
    await frame.waitForFunction(() => window.__ovixViewer.drawsPerView["Ovix Glove"] > 0, null, { timeout: 10000 });
    const drawn = await viewPixels(frame);
    assert.ok(drawn["Ovix Glove"] > 100, JSON.stringify(drawn));
    assert.ok(s.drawsPerView["Raw 24x31"] >= 0);
  });
});

test("hand scene: entities, layout tree, timelines and every 3-D view drawn", async () => {
  await withViewer("hand", async (frame) => {
    await frame.waitForFunction(() => Object.keys(window.__ovixViewer.timelines).includes("sensor_time"), null,
      { timeout: 10000 });
    const s = await frame.evaluate(() => JSON.parse(JSON.stringify(window.__ovixViewer)));
    for (const path of ["viz/hand", "viz/hand/model", "viz/hand/model/static_transforms", "viz/hand/model/visual_00",
      "viz/hand/transforms", "viz/hand/tactile/thumb", "viz/hand/tactile/pinky/taxels", "viz/hand/resultants"]) {
      assert.ok(s.entities.includes(path), path);
    }
    assert.equal(s.timelines.sensor_time.kind, 3);
    const names = [];
    const walk = (n) => (n.children ? n.children.forEach(walk) : names.push(n.name));
    walk(s.layoutTree);
    assert.deepEqual(names, ["Ovix Zede 2 | Pose | Taxels | Resultants", "Finger resultant force |F| (N)",
      "Thumb fingertip", "Index fingertip", "Middle fingertip", "Ring fingertip", "Pinky fingertip"]);
    assert.equal(s.layoutTree.name, "Ovix Zede 2 live visualization");
    await frame.waitForFunction(() => window.__ovixViewer.drawsPerView["Thumb fingertip"] > 0, null, { timeout: 10000 });
    const drawn = await viewPixels(frame);
    for (const name of names.filter((n) => n !== "Finger resultant force |F| (N)")) {
      assert.ok(drawn[name] > 20, `${name}: ${JSON.stringify(drawn)}`);
    }
  });
});
