// The viewer page in headless Chromium on viz-demo's glove and hand scenes. Nothing may leave
// the machine: every request but loopback goes to a refusing loopback proxy, and no name but
// loopback ones resolves. Run through run.mjs (which decides whether Chromium can start).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer as createHttpServer } from "node:http";
import { chromium, chromiumArgs, openViewer, startDemo, startHarness, startLiveViz } from "./harness.mjs";

let harness;

before(async () => {
  harness = await startHarness();
});

after(() => harness?.close());

async function withViewer(scene, body) {
  const { child, url } = await startDemo(scene, harness.profile);
  const browser = await chromium.launch({
    executablePath: process.env.OVIX_CHROMIUM,
    args: chromiumArgs(harness.port),
    headless: true,
  });
  try {
    const errors = [];
    const { frame, page } = await openViewer(browser, url, errors);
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
    // The 3-D view framed its bounds once the first frame arrived, and frames them again on a
    // double-click.
    await frame.waitForFunction(() => window.__ovixViewer.framings["Ovix Glove"] === 1, null, { timeout: 10000 });
    await frame.evaluate(() => {
      const view = document.querySelector('.view[data-name="Ovix Glove"]');
      view.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    await frame.waitForFunction(() => window.__ovixViewer.framings["Ovix Glove"] === 2, null, { timeout: 10000 });
  });
});

// Frame n of viz-demo's glove scene has the device time 1.7e15 µs + n × 16,667 µs.
const gloveFrameAt = (cursorNs) => Math.floor((Number(BigInt(cursorNs) / 1000n) - 1.7e15) / 16667);

// Moves the mouse to the centre of tactile cell (row, column) of the 2-D view.
async function hoverCell(frame, page, row, column) {
  const at = await frame.evaluate(([r, c]) => {
    const canvas = document.querySelector(".view canvas.view2d");
    const rect = canvas.getBoundingClientRect();
    const [x0, x1, y0, y1] = [-2.735294117647058, 33.73529411764706, -2.117647058823529, 26.11764705882353];
    const scale = Math.min(canvas.width / (x1 - x0), canvas.height / (y1 - y0));
    return { x: rect.left + (c + 0.5 - x0) * scale, y: rect.top + (r + 0.5 - y0) * scale };
  }, [row, column]);
  const box = await (await frame.frameElement()).boundingBox();
  await page.mouse.move(box.x + at.x, box.y + at.y);
}

test("glove scene: scrubbing holds the views at the cursor, live follows again; the 2-D readout", async () => {
  await withViewer("glove", async (frame, page) => {
    const state = () => frame.evaluate(() => JSON.parse(JSON.stringify({
      time: window.__ovixViewer.time, max: window.__ovixViewer.timelines.device_time?.max,
      readout: window.__ovixViewer.views2d["Raw 24x31"]?.readout,
    })));
    await frame.waitForFunction(() => window.__ovixViewer.time.following && window.__ovixViewer.time.timeline === "device_time");
    assert.deepEqual(await frame.evaluate(() => [...document.getElementById("timeline").options].map((o) => o.value)), ["device_time"]);
    // Scrub to the middle of what was recorded.
    await frame.evaluate(() => {
      const slider = document.getElementById("cursor");
      slider.value = "500";
      slider.dispatchEvent(new Event("input"));
    });
    await frame.waitForFunction(() => !window.__ovixViewer.time.following);
    const held = await state();
    await hoverCell(frame, page, 10, 10);
    await frame.waitForFunction(() => window.__ovixViewer.views2d["Raw 24x31"]?.readout?.row === 10);
    await frame.waitForTimeout(500);
    const later = await state();
    assert.equal(later.time.cursor, held.time.cursor, "the cursor stays where it was put");
    assert.ok(BigInt(later.max) > BigInt(held.time.cursor), "while the recording goes on");
    const n = gloveFrameAt(held.time.cursor);
    const r = later.readout;
    assert.deepEqual([r.row, r.column, r.path], [10, 10, "tactile/display/raw"]);
    const sequence = Object.fromEntries(r.names).frame_sequence;
    assert.equal(Number(sequence), n, `the image of the frame at the cursor: ${r.text}`);
    const expected = Math.fround(0.5 + 0.5 * Math.sin(Math.fround(n / 60) + 10 * 0.4 + 10 * 0.2));
    assert.ok(Math.abs(r.value - expected) < 1e-4, `${r.value} vs ${expected}`);
    assert.match(r.text, new RegExp(`^row 10, column 10: [0-9.]+ · frame_sequence ${n} · timestamp_us [0-9]+ · frame_id l_wrist$`));
    // Cells without a taxel (-1) and untouched ones (0).
    for (const [row, column, value] of [[5, 1, -1], [0, 20, 0]]) {
      await hoverCell(frame, page, row, column);
      await frame.waitForFunction(([row, column]) => {
        const o = window.__ovixViewer.views2d["Raw 24x31"]?.readout;
        return o && o.row === row && o.column === column;
      }, [row, column]);
      const o = (await state()).readout;
      assert.equal(o.value, value, o.text);
    }
    // Back to live: the cursor follows the newest time again.
    await frame.evaluate(() => {
      const follow = document.getElementById("follow");
      follow.checked = true;
      follow.dispatchEvent(new Event("change"));
    });
    await frame.waitForFunction(() => window.__ovixViewer.time.following);
    await frame.waitForFunction((c) => BigInt(window.__ovixViewer.time.cursor) > BigInt(c) + 100000000n, later.max, { timeout: 10000 });
  });
});

test("glove page: points with screen-pixel radii keep their size at any distance", async () => {
  await withViewer("glove", async (frame) => {
    const areas = await frame.evaluate(async () => {
      const { Store } = await import("/viewer/js/store.js");
      const { View3D, createRenderer, frameGraph } = await import("/viewer/js/render3d.js");
      const f32 = (name, values, width) => ({ name, type: 4, width, count: values.length / width, values: Float32Array.from(values) });
      const u8 = (name, values) => ({ name, type: 1, width: 4, count: values.length / 4, values: Uint8Array.from(values) });
      const store = new Store();
      // Near the eye on the left, far away on the right; one screen-space radius each, and a
      // world-space sphere of each distance below them for contrast.
      store.applyRows([{ path: "probe/screen", isStatic: true, times: [], components: [
        f32("Points3D:positions", [-0.05, -0.8, 0.02, 1.5, 8, 0.3], 3), f32("Points3D:radii", [-5], 1),
        u8("Points3D:colors", [255, 255, 255, 255]),
      ] }, { path: "probe/world", isStatic: true, times: [], components: [
        f32("Points3D:positions", [-0.05, -0.8, -0.02, 1.5, 8, -0.3], 3), f32("Points3D:radii", [0.005], 1),
        u8("Points3D:colors", [255, 255, 255, 255]),
      ] }]);
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;left:0;top:0;width:200px;height:200px";
      document.body.appendChild(box);
      const canvas = document.createElement("canvas");
      canvas.width = 200;
      canvas.height = 200;
      const renderer = createRenderer(canvas);
      const v = (x, y, z) => ({ values: [x, y, z] });
      const eye = new Map([["EyeControls3D:position", v(0, -1, 0)], ["EyeControls3D:look_target", v(0, 0, 0)],
        ["EyeControls3D:eye_up", v(0, 0, 1)]]);
      const view = new View3D({ origin: "probe", overrides: new Map(), eye, background: null }, box);
      view.update(store, null, null, frameGraph(store));
      view.render(renderer, box.getBoundingClientRect(), true);
      const gl = renderer.getContext();
      const px = new Uint8Array(200 * 200 * 4);
      gl.readPixels(0, 0, 200, 200, gl.RGBA, gl.UNSIGNED_BYTE, px);
      // Bright pixels per quadrant: left/right (near/far) × top/bottom (screen/world); rows are
      // read bottom up.
      const out = { nearScreen: 0, farScreen: 0, nearWorld: 0, farWorld: 0 };
      for (let y = 0; y < 200; y++) {
        for (let x = 0; x < 200; x++) {
          if (px[4 * (y * 200 + x)] < 128) continue;
          const key = (x < 100 ? "near" : "far") + (y >= 100 ? "Screen" : "World");
          out[key]++;
        }
      }
      view.dispose();
      renderer.dispose();
      box.remove();
      return out;
    });
    // A disc 10 px across is about 79 px; the world-space sphere shrinks with distance.
    for (const key of ["nearScreen", "farScreen"]) assert.ok(areas[key] >= 55 && areas[key] <= 110, JSON.stringify(areas));
    assert.ok(Math.abs(areas.nearScreen - areas.farScreen) <= 12, JSON.stringify(areas));
    assert.ok(areas.nearWorld > 4 * areas.farWorld, JSON.stringify(areas));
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
    // Following the newest time, the chart's window runs from its oldest point (within the 60 s
    // before the newest time) to the newest time: one line per finger without gaps.
    await frame.waitForFunction(() => window.__ovixViewer.charts["Finger resultant force |F| (N)"]);
    const live = await frame.evaluate(() => JSON.parse(JSON.stringify({ c: window.__ovixViewer.charts, t: window.__ovixViewer.time })));
    const chart = live.c["Finger resultant force |F| (N)"];
    assert.equal(chart.timeline, "sensor_time");
    assert.ok(BigInt(chart.end) - BigInt(chart.start) > 0n && BigInt(chart.end) - BigInt(chart.start) < 60000000000n,
      `${chart.start}..${chart.end}`);
    assert.equal(chart.end, live.t.cursor);
    assert.deepEqual(chart.lines, [1, 1, 1, 1, 1]);
    assert.deepEqual(chart.names, ["Thumb |F|", "Index |F|", "Middle |F|", "Ring |F|", "Pinky |F|"]);
    assert.ok(chart.range[0] <= 0 && chart.range[1] > 1, JSON.stringify(chart.range)); // |F| of about 1 to 3 N
    // Scrubbed, it ends at the cursor.
    await frame.evaluate(() => {
      const slider = document.getElementById("cursor");
      slider.value = "250";
      slider.dispatchEvent(new Event("input"));
    });
    await frame.waitForFunction(() => !window.__ovixViewer.time.following);
    await frame.waitForFunction(() => window.__ovixViewer.charts["Finger resultant force |F| (N)"].end === window.__ovixViewer.time.cursor);
    const held = await frame.evaluate(() => JSON.parse(JSON.stringify(window.__ovixViewer.charts["Finger resultant force |F| (N)"])));
    assert.ok(held.points[0] < chart.points[0], `${held.points} < ${chart.points}`);
  });
});

// The real `ovix viz` against ovix-sim with its streams at 200 Hz: the scene's entities and
// layout, then the rows each temporal entity gets over 5 s (the viewer ticks at 60 Hz). `timeline`
// is the scene's clock, the device's own time of the rows.
const liveDevices = [
  {
    name: "hand",
    sim: ["--kind", "hand2", "--sn", "ZH2K00000001", "--device-layer", "--realtime-hz", "200"],
    timeline: "sensor_time",
    entities: ["viz/hand/transforms", "viz/hand/resultants", "viz/hand/tactile/thumb/taxels"],
    views: ["Ovix Zede 2 | Pose | Taxels | Resultants", "Finger resultant force |F| (N)", "Thumb fingertip",
      "Index fingertip", "Middle fingertip", "Ring fingertip", "Pinky fingertip"],
  },
  {
    name: "glove",
    sim: ["--kind", "glove", "--sn", "ZG1E00000001", "--device-layer", "--topic-rate", "emf_raw_data:200"],
    timeline: "device_time",
    entities: ["world/waist/l_wrist/hand/skeleton", "world/waist/l_wrist/l_hand_emf_tx/emf/rx", "tactile/display/raw"],
    views: ["Ovix Glove", "Raw 24x31"],
  },
];

for (const device of liveDevices) {
  test(`ovix viz, ${device.name} at 200 Hz: entities, layout and 20 to 60 rows a second per temporal entity (15 rows of delivery jitter allowed)`,
    { skip: process.env.OVIX_BIN_DIR ? false : "OVIX_BIN_DIR is not set" }, async () => {
      const live = await startLiveViz(device.sim, harness.profile);
      const browser = await chromium.launch({
        executablePath: process.env.OVIX_CHROMIUM, args: chromiumArgs(harness.port), headless: true,
      });
      try {
        const errors = [];
        const { frame } = await openViewer(browser, live.url, errors);
        // The scene's static content alone passes openViewer's wait; the entities of the first
        // tick come after it, later on a loaded machine. Past the wait, the assertion tells.
        await frame.waitForFunction((paths) => paths.every((p) => window.__ovixViewer.entities.includes(p)),
          device.entities, { timeout: 20000 }).catch(() => {});
        const s = await frame.evaluate(() => JSON.parse(JSON.stringify(window.__ovixViewer)));
        for (const path of device.entities) assert.ok(s.entities.includes(path), `${path}: ${s.entities}`);
        const names = [];
        const walk = (n) => (n.children ? n.children.forEach(walk) : names.push(n.name));
        walk(s.layoutTree);
        assert.deepEqual(names, device.views);
        await new Promise((r) => setTimeout(r, 1000)); // past the start
        const look = (timeline) => frame.evaluate((name) => ({
          rows: { ...window.__ovixViewer.temporalRows },
          at: performance.now(),
          deviceNs: window.__ovixViewer.timelines[name]?.max,
        }), timeline);
        const before = await look(device.timeline);
        await new Promise((r) => setTimeout(r, 5000));
        const after = await look(device.timeline);
        assert.ok(before.deviceNs !== undefined && after.deviceNs !== undefined,
          `no ${device.timeline} timeline`);
        const seconds = (after.at - before.at) / 1000;
        const deviceSeconds = Number(BigInt(after.deviceNs) - BigInt(before.deviceNs)) / 1e9;
        const rates = {};
        for (const path of Object.keys(after.rows)) {
          rates[path] = ((after.rows[path] - (before.rows[path] || 0)) / seconds).toFixed(1);
        }
        console.log(`${device.name} rows a second over ${seconds.toFixed(2)} s ` +
          `(${deviceSeconds.toFixed(2)} s of device time): ${JSON.stringify(rates)}`);
        assert.ok(Object.keys(rates).length > 0, "no temporal entity");
        // The server sends at most one row per entity and tick. The browser may read the rows
        // of a loaded machine a batch or two late: at the window's start that shortens its own
        // span below the span of ticks it then receives, which the rows' device time still
        // covers; a late device shortens the device span instead. The longer of the two bounds
        // the ticks, with a quarter second's rows (15) to spare, which no second rate fits.
        const span = Math.max(seconds, deviceSeconds);
        for (const [path, rate] of Object.entries(rates)) {
          const rows = after.rows[path] - (before.rows[path] || 0);
          assert.ok(rate >= 20 && rows <= 60 * span + 15,
            `${path}: ${rate} rows a second (${rows} rows over ${span.toFixed(2)} s)`);
        }
        assert.deepEqual(errors, []);
      } finally {
        await browser.close();
        await live.stop();
      }
    });
}

// Figures of one pane of a screenshot of the viewer's frame (what a user sees): the bounds of
// the pixels that differ from the pane's background (its title left out) as shares of the
// pane, the span of a chart's coloured curves (its legend's corner left out) as a share of its
// width, and the pixels that differ from another screenshot of the same pane.
async function paneFigures(frame, png, viewName, otherPng = null) {
  return frame.evaluate(async ({ png, other, viewName }) => {
    const load = async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext("2d");
      ctx.drawImage(img, 0, 0);
      return ctx;
    };
    const el = [...document.querySelectorAll(".view")].find((v) => v.dataset.name === viewName);
    const r = el.getBoundingClientRect();
    const title = el.querySelector(".title").getBoundingClientRect();
    const x0 = Math.ceil(r.left) + 1, y0 = Math.ceil(r.top) + 1;
    const w = Math.floor(r.width) - 2, h = Math.floor(r.height) - 2;
    const data = (await load(png)).getImageData(x0, y0, w, h).data;
    const bgAt = 4 * ((h - 2) * w + (w - 2));
    const bg = [data[bgAt], data[bgAt + 1], data[bgAt + 2]];
    let minX = w, minY = h, maxX = -1, maxY = -1, curveMin = w, curveMax = -1;
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const px = x0 + x, py = y0 + y;
        if (px >= title.left - 2 && px <= title.right + 2 && py >= title.top - 2 && py <= title.bottom + 2) continue;
        const i = 4 * (y * w + x);
        const [cr, cg, cb] = [data[i], data[i + 1], data[i + 2]];
        if (Math.abs(cr - bg[0]) + Math.abs(cg - bg[1]) + Math.abs(cb - bg[2]) > 30) {
          minX = Math.min(minX, x); maxX = Math.max(maxX, x);
          minY = Math.min(minY, y); maxY = Math.max(maxY, y);
        }
        const saturated = Math.max(cr, cg, cb) - Math.min(cr, cg, cb) > 60;
        if (saturated && !(x < 0.3 * w && y < 0.25 * h)) {
          curveMin = Math.min(curveMin, x); curveMax = Math.max(curveMax, x);
        }
      }
    }
    let changed = null;
    if (other) {
      const b = (await load(other)).getImageData(x0, y0, w, h).data;
      changed = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - b[i]) + Math.abs(data[i + 1] - b[i + 1]) + Math.abs(data[i + 2] - b[i + 2]) > 30) changed++;
      }
    }
    const drawn = maxX >= 0;
    return {
      width: drawn ? (maxX - minX + 1) / w : 0,
      height: drawn ? (maxY - minY + 1) / h : 0,
      area: drawn ? ((maxX - minX + 1) * (maxY - minY + 1)) / (w * h) : 0,
      curves: curveMax >= 0 ? (curveMax - curveMin + 1) / w : 0,
      changed,
    };
  }, { png: png.toString("base64"), other: otherPng ? otherPng.toString("base64") : null, viewName });
}

// The first look at the real command's page, hand and glove: screenshots 0.7 s and 2 s after
// a first one. The main 3-D view framed what it shows (the hand's extent fills at least a
// third of its pane along one side, every fingertip inside it), its pixels move, and the force
// chart's curves span at least half its width. The simulated glove waves between keyframes
// eased at both ends, so the pose a moment before its top or bottom comes back as long after
// it: two shots 2 s apart that straddle such a keyframe show one pose. The shot at 0.7 s
// cannot straddle the same keyframe at once, so the view has moved if either later shot
// differs from the first. OVIX_VIEWER_SHOTS names a folder for the PNGs.
const firstLooks = [
  { ...liveDevices[0], main: "Ovix Zede 2 | Pose | Taxels | Resultants", chart: "Finger resultant force |F| (N)",
    fingertips: ["thumb", "index", "middle", "ring", "pinky"].map((f) => `viz/hand/tactile/${f}`) },
  { ...liveDevices[1], main: "Ovix Glove", chart: null, fingertips: [] },
];

for (const device of firstLooks) {
  test(`ovix viz, ${device.name}: the first look frames the scene, moves and the chart spans its data`,
    { skip: process.env.OVIX_BIN_DIR ? false : "OVIX_BIN_DIR is not set" }, async () => {
      const live = await startLiveViz(device.sim, harness.profile);
      const browser = await chromium.launch({
        executablePath: process.env.OVIX_CHROMIUM, args: chromiumArgs(harness.port), headless: true,
      });
      try {
        const errors = [];
        const { frame } = await openViewer(browser, live.url, errors);
        const element = await frame.frameElement();
        await new Promise((r) => setTimeout(r, 1500)); // past the start: a few seconds of data
        const first = await element.screenshot();
        const tips = [];
        for (const path of device.fingertips) tips.push([path, await frame.evaluate(([v, p]) => window.__ovixViewer.projectEntity(v, p), [device.main, path])]);
        await new Promise((r) => setTimeout(r, 700));
        const middle = await element.screenshot();
        await new Promise((r) => setTimeout(r, 1300));
        const second = await element.screenshot();
        for (const path of device.fingertips) tips.push([path, await frame.evaluate(([v, p]) => window.__ovixViewer.projectEntity(v, p), [device.main, path])]);
        if (process.env.OVIX_VIEWER_SHOTS) {
          const { writeFileSync } = await import("node:fs");
          writeFileSync(`${process.env.OVIX_VIEWER_SHOTS}/${device.name}-1.png`, first);
          writeFileSync(`${process.env.OVIX_VIEWER_SHOTS}/${device.name}-2.png`, second);
        }
        const a = await paneFigures(frame, first, device.main);
        const m = await paneFigures(frame, middle, device.main, first);
        const b = await paneFigures(frame, second, device.main, first);
        console.log(`${device.name} main view: ${JSON.stringify({ first: a, middle: m, second: b })}`);
        for (const f of [a, m, b]) {
          assert.ok(Math.max(f.width, f.height) >= 1 / 3, `the scene spans ${JSON.stringify(f)} of its pane`);
        }
        assert.ok(Math.max(m.changed, b.changed) > 500,
          `${m.changed} and ${b.changed} pixels of the 3-D view changed in 0.7 s and 2 s`);
        for (const [path, p] of tips) {
          assert.ok(p && Math.abs(p.x) <= 1 && Math.abs(p.y) <= 1 && Math.abs(p.z) <= 1, `${path} at ${JSON.stringify(p)}`);
        }
        if (device.chart) {
          for (const shot of [first, second]) {
            const c = await paneFigures(frame, shot, device.chart);
            console.log(`${device.name} chart: curves span ${c.curves.toFixed(2)} of its width`);
            assert.ok(c.curves >= 0.5, `the chart's curves span ${c.curves} of its width`);
          }
        }
        assert.deepEqual(errors, []);
      } finally {
        await browser.close();
        await live.stop();
      }
    });
}

// The page's label says what its data are, by the page's own state and a screenshot: "live"
// while the device's rows arrive; not live once they stop, in the command's words: stale within
// a bound when the device pauses (and live again after it), ended once the command gave its
// stream up; and stale when the command itself stops sending (SIGSTOP: no rows, no heartbeats).
// The command declares a silent device stale after 1 s and gone after its link's heartbeat
// time-out (about 7 s); the bounds below leave room for a busy machine. OVIX_VIEWER_SHOTS names a
// folder for the PNGs.
async function label(frame) {
  return frame.evaluate(() => ({
    // The page's own state; a page without one is read by its text.
    state: window.__ovixViewer.label?.state ?? document.getElementById("status").textContent,
    text: document.getElementById("status").textContent,
    temporal: Object.values(window.__ovixViewer.temporalRows).reduce((a, b) => a + b, 0),
  }));
}

// Polls the label until `ok` holds; the label and the seconds it took, or throws after `seconds`.
async function labelWhen(frame, ok, seconds, what) {
  const start = performance.now();
  let seen = null;
  while (performance.now() - start < seconds * 1000) {
    seen = await label(frame);
    if (ok(seen)) return { ...seen, after: (performance.now() - start) / 1000 };
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: not within ${seconds} s; the label says ${JSON.stringify(seen)}`);
}

// Live for 2 s: every look says "live" and rows keep arriving.
async function staysLive(frame) {
  const first = await labelWhen(frame, (l) => l.state === "live", 15, "live");
  for (let i = 0; i < 10; i++) {
    await new Promise((r) => setTimeout(r, 200));
    const l = await label(frame);
    assert.equal(l.text, "live", JSON.stringify(l));
  }
  const last = await label(frame);
  assert.ok(last.temporal > first.temporal, `rows ${first.temporal} then ${last.temporal}`);
}

async function shoot(page, name) {
  const png = await page.screenshot();
  if (process.env.OVIX_VIEWER_SHOTS) {
    const { writeFileSync } = await import("node:fs");
    writeFileSync(`${process.env.OVIX_VIEWER_SHOTS}/${name}.png`, png);
  }
  return png;
}

const labelDevices = [
  { ...liveDevices[0], gapTopic: "realtime_stream" },
  { ...liveDevices[1], gapTopic: "emf_raw_data" },
];

for (const device of labelDevices) {
  test(`ovix viz, ${device.name} label: live only while rows arrive (a pause, a stopped command, a silent device)`,
    { skip: process.env.OVIX_BIN_DIR ? false : "OVIX_BIN_DIR is not set" }, async () => {
      // A 3 s pause of one stream from 12 s after its subscription: past the page's opening.
      const live = await startLiveViz([...device.sim, "--topic-gap", `${device.gapTopic}:12000:3000`], harness.profile);
      const browser = await chromium.launch({
        executablePath: process.env.OVIX_CHROMIUM, args: chromiumArgs(harness.port), headless: true,
      });
      try {
        const errors = [];
        const { frame, page } = await openViewer(browser, live.url, errors);
        await staysLive(frame);
        await shoot(page, `${device.name}-label-live`);

        // The paused stream: stale in the command's words, then live again.
        const paused = await labelWhen(frame, (l) => l.state === "stale", 20, "stale in the pause");
        console.log(`${device.name} pause: ${JSON.stringify(paused)}`);
        assert.match(paused.text, /^stale: [^:]+: no frame received for 1\.0 s/);
        await shoot(page, `${device.name}-label-paused`);
        await staysLive(frame);

        // The command stops (as Ctrl+Z would): nothing arrives, not even a heartbeat.
        live.viz.kill("SIGSTOP");
        const stopped = await labelWhen(frame, (l) => l.state !== "live", 6, "not live with the command stopped");
        console.log(`${device.name} command stopped: ${JSON.stringify(stopped)}`);
        assert.equal(stopped.text, "stale: no data received for 2.0 s");
        live.viz.kill("SIGCONT");
        await staysLive(frame);

        // The device goes silent: stale at once, ended once the command gives it up; never live
        // again, although the command goes on logging its last state.
        live.sim.kill("SIGSTOP");
        const silent = await labelWhen(frame, (l) => l.state !== "live", 6, "not live with the device silent");
        console.log(`${device.name} device silent: ${JSON.stringify(silent)}`);
        assert.equal(silent.state, "stale", silent.text);
        await shoot(page, `${device.name}-label-silent`);
        const ended = await labelWhen(frame, (l) => l.state === "ended", 40, "ended");
        console.log(`${device.name} device gone: ${JSON.stringify(ended)}`);
        assert.match(ended.text, /^ended: .*stream ended: .*Device disconnected/);
        assert.match(live.stderr(), /stream ended: .*Device disconnected/);
        for (let i = 0; i < 10; i++) {
          await new Promise((r) => setTimeout(r, 200));
          assert.equal((await label(frame)).state, "ended");
        }
        await shoot(page, `${device.name}-label-ended`);
        assert.deepEqual(errors, []);
      } finally {
        await browser.close();
        await live.stop();
      }
    });
}

// A stream whose every connection starts with a bad frame and then stays open: the page drops
// each connection it gives up on (its reader cancelled) before it reconnects, so the server
// never holds more than the current one and the one being replaced.
test("a bad frame on every connection leaves at most one connection open per reconnect", async () => {
  let open = 0, most = 0, connections = 0;
  const stream = createHttpServer((req, res) => {
    connections++;
    open++;
    most = Math.max(most, open);
    req.socket.on("close", () => open--);
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Access-Control-Allow-Origin": "*" });
    res.write(new Uint8Array([5, 0, 0, 0])); // a frame length that cannot be right
  });
  await new Promise((r) => stream.listen(0, "127.0.0.1", r));
  const { child, url } = await startDemo("glove", harness.profile);
  const browser = await chromium.launch({
    executablePath: process.env.OVIX_CHROMIUM, args: chromiumArgs(harness.port), headless: true,
  });
  try {
    const bad = new URL(url);
    bad.searchParams.set("url", `http://127.0.0.1:${stream.address().port}/proxy`);
    const page = await browser.newPage();
    await page.goto(bad.toString());
    const frame = page.frames().find((f) => f.url().includes("/viewer/index.html")) ||
      (await (await page.waitForSelector("iframe")).contentFrame());
    await frame.waitForFunction(() => window.__ovixViewer && window.__ovixViewer.reconnects >= 5, null, { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 300));
    console.log(`bad stream: ${connections} connections, at most ${open > most ? open : most} open at once, ${open} open now`);
    assert.ok(connections >= 5, `${connections} connections`);
    assert.ok(most <= 2, `${most} connections open at once`);
    assert.ok(open <= 1, `${open} connections still open`);
  } finally {
    await browser.close();
    child.kill("SIGTERM");
    stream.close();
  }
});
