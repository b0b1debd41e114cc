// The viewer page: reads the live stream (fetch, chunked HTTP), keeps the recording in a store,
// lays the views out as the layout says and draws them. State for tests: window.__ovixViewer.
import { FrameKind, FrameSplitter, StreamError, decodeFrame } from "./decoder.js";
import { Store, describeTree } from "./store.js";
import { View3D, createRenderer, frameGraph } from "./render3d.js";

const params = new URLSearchParams(window.location.search);
const proxyUrl = params.get("url");
const token = params.get("token") || "";

const store = new Store();
const state = {
  connection: "connecting",
  replayDone: false,
  frames: 0,
  rows: 0,
  dropped: 0,
  timelines: {},
  entities: [],
  layoutTree: null,
  drawsPerView: {},
  errors: [],
  frameTimes: [],
  reconnects: 0,
};
// The newest value of one component, as plain numbers or texts.
state.latest = (path, name) => {
  const c = store.latest(path)?.get(name);
  return c ? Array.from(c.values, (v) => (typeof v === "bigint" ? String(v) : v)) : null;
};
window.__ovixViewer = state;

const layoutElement = document.getElementById("layout");
const canvas = document.getElementById("gl");
const statusElement = document.getElementById("status");
const cursorElement = document.getElementById("cursor");
const followElement = document.getElementById("follow");
const timeElement = document.getElementById("time");
let renderer = null;
try {
  renderer = createRenderer(canvas);
} catch (error) {
  state.errors.push(`WebGL: ${error.message}`);
}
let views3d = [];
let views2d = [];
let layoutDirty = false;
let lastBuildKey = "";

function setStatus(text) {
  statusElement.textContent = text;
}

function publish() {
  state.rows = store.rows;
  state.entities = [...store.entities.keys()].sort();
  state.timelines = Object.fromEntries(
    [...store.timelines].map(([name, t]) => [name, { kind: t.kind, min: String(t.min), max: String(t.max) }]),
  );
}

function handle(frame) {
  state.frames++;
  switch (frame.kind) {
    case FrameKind.Hello:
      store.reset();
      store.hello = frame;
      document.title = `${frame.name} – Ovix viewer`;
      break;
    case FrameKind.Batch:
      store.applyRows(frame.rows);
      break;
    case FrameKind.Layout:
      store.applyLayout(frame.messages);
      layoutDirty = true;
      break;
    case FrameKind.ReplayEnd:
      state.replayDone = true;
      break;
    case FrameKind.Dropped:
      state.dropped += Number(frame.count);
      break;
    default:
      break; // heartbeats and unknown kinds
  }
}

async function connect() {
  if (!proxyUrl) {
    state.connection = "error";
    state.errors.push("the page was opened without a stream address");
    setStatus("no stream address");
    return;
  }
  state.connection = "connecting";
  state.replayDone = false;
  setStatus("connecting…");
  try {
    const response = await fetch(`${proxyUrl}?token=${encodeURIComponent(token)}`, { cache: "no-store" });
    if (!response.ok) throw new StreamError(`the stream answered ${response.status}`);
    state.connection = "open";
    setStatus("live");
    const reader = response.body.getReader();
    const splitter = new FrameSplitter();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new StreamError("the stream ended");
      splitter.feed(value);
      for (let f = splitter.next(); f; f = splitter.next()) handle(decodeFrame(f));
    }
  } catch (error) {
    state.connection = "error";
    state.errors.push(String(error.message || error));
    setStatus(`stream error: ${error.message || error}; reconnecting`);
    state.reconnects++;
    setTimeout(connect, 1000); // a fresh replay follows the hello of the next connection
  }
}

function buildLayout() {
  layoutDirty = false;
  const tree = store.layoutTree();
  state.layoutTree = describeTree(tree);
  layoutElement.replaceChildren();
  for (const v of views3d) v.controls.dispose();
  views3d = [];
  views2d = [];
  if (!tree) return;
  const make = (node, parentKind, share) => {
    const el = document.createElement("div");
    el.style.flex = `${share ?? 1} 1 0`;
    if (node.kind === "container") {
      el.className = `container ${node.containerKind}`;
      if (node.containerKind === "grid") {
        el.style.gridTemplateColumns = `repeat(${node.gridColumns || node.children.length}, 1fr)`;
      }
      const shares = node.containerKind === "vertical" ? node.rowShares : node.columnShares;
      node.children.forEach((child, i) => el.appendChild(make(child, node.containerKind, shares ? shares[i] : 1)));
      return el;
    }
    el.className = "view";
    el.dataset.name = node.name || "";
    const title = document.createElement("div");
    title.className = "title";
    title.textContent = node.name || node.origin;
    el.appendChild(title);
    if (node.viewClass === "3D") {
      views3d.push(new View3D(node, el));
    } else {
      const c = document.createElement("canvas");
      c.className = "view2d";
      el.appendChild(c);
      views2d.push({ node, canvas: c, draws: 0 });
    }
    return el;
  };
  layoutElement.appendChild(make(tree, null, 1));
}

function cursorTime() {
  const names = [...store.timelines.keys()];
  if (!names.length || followElement.checked) return { timeline: null, cursor: null };
  const tl = store.timelines.get(names[0]);
  const span = Number(tl.max - tl.min);
  const cursor = tl.min + BigInt(Math.round((span * Number(cursorElement.value)) / 1000));
  return { timeline: names[0], cursor };
}

// Sizes a 2-D canvas to its box (only when that changed: a resize clears and reallocates it).
function fitCanvas(c) {
  const rect = c.getBoundingClientRect();
  const w = Math.max(1, Math.round(rect.width));
  const h = Math.max(1, Math.round(rect.height));
  if (c.width !== w) c.width = w;
  if (c.height !== h) c.height = h;
}

function drawImage(view, comps) {
  const size = comps.get("Image:size");
  const rgba = comps.get("Image:rgba");
  const ctx = view.canvas.getContext("2d");
  fitCanvas(view.canvas);
  ctx.fillStyle = "#0d1011";
  ctx.fillRect(0, 0, view.canvas.width, view.canvas.height);
  if (!size || !rgba) return 0;
  const [w, h] = size.values;
  if (rgba.values.length !== w * h * 4) return 0;
  const image = new ImageData(new Uint8ClampedArray(rgba.values), w, h);
  const tmp = new OffscreenCanvas(w, h);
  tmp.getContext("2d").putImageData(image, 0, 0);
  const b = view.node.bounds && view.node.bounds.get("VisualBounds2D:range");
  const [x0, x1, y0, y1] = b ? Array.from(b.values) : [0, w, 0, h];
  const scale = Math.min(view.canvas.width / (x1 - x0), view.canvas.height / (y1 - y0));
  ctx.imageSmoothingEnabled = comps.get("Image:magnification")?.values[0] !== "nearest";
  ctx.drawImage(tmp, (0 - x0) * scale, (0 - y0) * scale, w * scale, h * scale);
  return 1;
}

function drawChart(view) {
  const origin = view.node.origin;
  const ctx = view.canvas.getContext("2d");
  fitCanvas(view.canvas);
  const W = view.canvas.width;
  const H = view.canvas.height;
  ctx.fillStyle = "#0d1011";
  ctx.fillRect(0, 0, W, H);
  const range = view.node.timeRange;
  const timeline = range?.get("VisibleTimeRange:timeline")?.values[0] || [...store.timelines.keys()][0];
  const points = store.series(origin, timeline);
  if (!points.length) return 0;
  const styles = store.latest(origin);
  const colors = styles?.get("SeriesLines:colors");
  const widths = styles?.get("SeriesLines:widths");
  const start = range?.get("VisibleTimeRange:start_cursor_offset")?.values[0] ?? -60000000000n;
  const tMax = points[points.length - 1].t;
  const tMin = tMax + start;
  let vMax = 0;
  for (const p of points) for (const v of p.values) if (Number.isFinite(v)) vMax = Math.max(vMax, v);
  vMax = vMax || 1;
  const n = points[0].values.length;
  let lines = 0;
  for (let s = 0; s < n; s++) {
    ctx.beginPath();
    const c = colors ? `rgba(${colors.values[4 * s]},${colors.values[4 * s + 1]},${colors.values[4 * s + 2]},1)` : "#ccc";
    ctx.strokeStyle = c;
    ctx.lineWidth = widths ? widths.values[s] : 1;
    let pen = false;
    for (const p of points) {
      if (p.t < tMin) continue;
      const v = p.values[s];
      if (!Number.isFinite(v)) {
        pen = false; // a gap
        continue;
      }
      const x = (Number(p.t - tMin) / Number(tMax - tMin || 1n)) * W;
      const y = H - (v / vMax) * (H - 10) - 5;
      if (pen) ctx.lineTo(x, y);
      else ctx.moveTo(x, y);
      pen = true;
    }
    ctx.stroke();
    lines++;
  }
  return lines;
}

function frame() {
  const t0 = performance.now();
  try {
    if (layoutDirty) {
      buildLayout();
      lastBuildKey = "";
    }
    const { timeline, cursor } = cursorTime();
    if (renderer) {
      const rect = canvas.getBoundingClientRect();
      if (canvas.width !== Math.round(rect.width) || canvas.height !== Math.round(rect.height)) {
        renderer.setSize(Math.round(rect.width), Math.round(rect.height), false); // reallocates
      }
      renderer.setScissor(0, 0, rect.width, rect.height);
      renderer.setClearColor(0x000000, 0); // transparent outside the 3-D views: 2-D views lie below
      renderer.clear();
      // Scenes are rebuilt only when rows arrived or the cursor moved.
      const key = `${store.version}|${timeline}|${cursor}`;
      const rebuild = key !== lastBuildKey;
      lastBuildKey = key;
      const graph = rebuild ? frameGraph(store) : null;
      for (const v of views3d) {
        if (rebuild) v.update(store, timeline, cursor, graph);
        v.render(renderer, rect);
        state.drawsPerView[v.node.name] = v.draws;
      }
    }
    for (const v of views2d) {
      if (v.node.viewClass === "2D") {
        const comps = [...store.entities.keys()]
          .filter((p) => p === v.node.origin || p.startsWith(v.node.origin + "/"))
          .map((p) => store.latest(p, timeline, cursor))
          .find((c) => c && c.has("Image:rgba"));
        v.draws = comps ? drawImage(v, comps) : 0;
      } else {
        v.draws = drawChart(v);
      }
      state.drawsPerView[v.node.name] = v.draws;
    }
    publish();
    const tl = [...store.timelines.values()][0];
    timeElement.textContent = tl ? `${store.timelines.keys().next().value} ${tl.max}` : "";
  } catch (error) {
    state.errors.push(`draw: ${error.message}`);
  }
  state.frameTimes.push(performance.now() - t0);
  if (state.frameTimes.length > 4000) state.frameTimes.splice(0, state.frameTimes.length - 4000);
  requestAnimationFrame(frame);
}

followElement.addEventListener("change", () => {
  if (followElement.checked) cursorElement.value = "1000";
});
cursorElement.addEventListener("input", () => {
  followElement.checked = cursorElement.value === "1000";
});
connect();
requestAnimationFrame(frame);
