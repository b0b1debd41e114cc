// The viewer page: reads the live stream (fetch, chunked HTTP), keeps the recording in a store,
// lays the views out as the layout says and draws them. State for tests: window.__ovixViewer.
import { FrameKind, FrameSplitter, StreamError, decodeFrame } from "./decoder.js";
import { Store, describeTree } from "./store.js";
import { View3D, createRenderer, frameGraph } from "./render3d.js";
import { chartLines, chartWindow, followedWindow } from "./chart.js";
import { SLIDER_STEPS, chooseTimeline, formatTime, sliderToTime, timeToSlider } from "./timebar.js";
import { imageReadout, pixelAt } from "./view2d.js";
import { dataLabel } from "./status.js";

const params = new URLSearchParams(window.location.search);
const proxyUrl = params.get("url");
const token = params.get("token") || "";

const store = new Store();
const state = {
  connection: "connecting",
  replayDone: false,
  frames: 0,
  rows: 0,
  temporalRows: {}, // per entity with temporal rows: how many arrived
  dropped: 0,
  timelines: {},
  entities: [],
  layoutTree: null,
  drawsPerView: {},
  framings: {}, // per 3-D view: how often it framed its bounds (first frame, double-clicks)
  errors: [],
  frameTimes: [],
  reconnects: 0,
  // The time bar: its timeline, the cursor on it (a decimal text; null when there is no time
  // yet) and whether it follows the newest time.
  time: { timeline: null, cursor: null, following: true },
  renders: 0,
  views2d: {}, // per 2-D view: its image entities and the readout under the mouse
  charts: {}, // per time-series view: its timeline, window and polylines per series
  // What the program says of its data streams (its newest status on this connection, null
  // before one), when live rows last arrived, and the label shown from both.
  streams: null,
  lastRowsAt: null,
  label: { state: "waiting", text: "connecting…" },
};
// The newest value of one component, as plain numbers or texts.
state.latest = (path, name) => {
  const c = store.latest(path)?.get(name);
  return c ? Array.from(c.values, (v) => (typeof v === "bigint" ? String(v) : v)) : null;
};
// Where an entity's drawn centre lands in a 3-D view (normalised device coordinates).
state.projectEntity = (viewName, path) => {
  const view = views3d.find((v) => v.node.name === viewName);
  return view ? view.projectEntity(path) : null;
};
window.__ovixViewer = state;

const layoutElement = document.getElementById("layout");
const canvas = document.getElementById("gl");
const statusElement = document.getElementById("status");
const cursorElement = document.getElementById("cursor");
const followElement = document.getElementById("follow");
const timeElement = document.getElementById("time");
const timelineElement = document.getElementById("timeline");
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
let canvasSize = "";
// The time bar: the chosen timeline (null: the layout's or the first announced), the cursor
// when the user scrubbed (null: follow the newest time).
let chosenTimeline = null;
let scrubbed = null;
let timelineNames = "";
let publishedEntities = -1;

function setStatus(text) {
  statusElement.textContent = text;
}

// The label while the stream is open: what its data are (status.js).
function showDataLabel() {
  if (state.connection !== "open") return;
  state.label = dataLabel(state.streams, state.lastRowsAt, performance.now());
  statusElement.dataset.state = state.label.state;
  // Every stream's word, for a label that names only the worst.
  statusElement.title = (state.streams ?? []).map((s) => (s.detail ? `${s.state}: ${s.detail}` : `${s.name}: ${s.state}`)).join("\n");
  setStatus(state.label.text);
}

function publish() {
  state.rows = store.rows;
  for (const [path, e] of store.entities) if (e.received > 0) state.temporalRows[path] = e.received;
  if (store.entities.size !== publishedEntities) {
    publishedEntities = store.entities.size;
    state.entities = [...store.entities.keys()].sort();
  }
  state.timelines = Object.fromEntries(
    [...store.timelines].map(([name, t]) => [name, { kind: t.kind, min: String(t.min), max: String(t.max) }]),
  );
}

function handle(frame) {
  state.frames++;
  switch (frame.kind) {
    case FrameKind.Hello:
      store.reset();
      state.streams = null;
      state.lastRowsAt = null;
      state.temporalRows = {};
      publishedEntities = -1;
      store.hello = frame;
      document.title = `${frame.name} – Ovix viewer`;
      break;
    case FrameKind.Batch:
      store.applyRows(frame.rows);
      // Live rows only: the replay's are history.
      if (state.replayDone && frame.rows.some((r) => !r.isStatic)) state.lastRowsAt = performance.now();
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
    case FrameKind.Status:
      state.streams = frame.streams.map(({ name, state: s, detail }) => ({ name, state: s, detail }));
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
  let reader = null;
  try {
    const response = await fetch(`${proxyUrl}?token=${encodeURIComponent(token)}`, { cache: "no-store" });
    if (!response.ok) throw new StreamError(`the stream answered ${response.status}`);
    state.connection = "open";
    showDataLabel();
    reader = response.body.getReader();
    const splitter = new FrameSplitter();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new StreamError("the stream ended");
      splitter.feed(value);
      for (let f = splitter.next(); f; f = splitter.next()) handle(decodeFrame(f));
      showDataLabel();
    }
  } catch (error) {
    // A bad frame ends this connection: cancelling its body lets the server free the viewer's
    // place before the next connection takes one.
    if (reader) reader.cancel().catch(() => {});
    state.connection = "error";
    state.label = { state: "error", text: `stream error: ${error.message || error}` };
    statusElement.dataset.state = "error";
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
  for (const v of views3d) v.dispose();
  canvasSize = ""; // the next frame clears the whole canvas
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
      const view = { node, canvas: c, draws: 0, key: "", hover: null, readout: null };
      if (node.viewClass === "2D") {
        const readout = document.createElement("div");
        readout.className = "readout";
        el.appendChild(readout);
        view.readout = readout;
        c.addEventListener("mousemove", (ev) => {
          const r = c.getBoundingClientRect();
          view.hover = { x: ev.clientX - r.left, y: ev.clientY - r.top };
          view.key = "";
        });
        c.addEventListener("mouseleave", () => {
          view.hover = null;
          view.key = "";
        });
      }
      views2d.push(view);
    }
    return el;
  };
  layoutElement.appendChild(make(tree, null, 1));
}

// The time bar's timeline and cursor: { timeline, cursor } with cursor null while following
// the newest time (views then show the latest values).
function cursorTime() {
  const names = [...store.timelines.keys()];
  const key = names.join("\n");
  if (key !== timelineNames) {
    timelineNames = key;
    timelineElement.replaceChildren(...names.map((n) => new Option(n, n)));
  }
  const timeline = chooseTimeline(names, chosenTimeline ?? store.panelTimeline());
  if (timeline !== null && timelineElement.value !== timeline) timelineElement.value = timeline;
  const tl = timeline === null ? null : store.timelines.get(timeline);
  const following = scrubbed === null;
  const shown = tl ? (following ? tl.max : scrubbed) : null;
  if (tl) {
    const step = timeToSlider(tl, shown);
    if (Number(cursorElement.value) !== step && document.activeElement !== cursorElement) cursorElement.value = String(step);
    timeElement.textContent = formatTime(tl.kind, shown);
  } else timeElement.textContent = "";
  followElement.checked = following;
  state.time = { timeline, cursor: shown === null ? null : String(shown), following };
  return { timeline: following ? null : timeline, cursor: following ? null : scrubbed, shown };
}

// Sizes a 2-D canvas to its box (only when that changed: a resize clears and reallocates it);
// returns whether it changed.
function fitCanvas(c) {
  const rect = c.getBoundingClientRect();
  const w = Math.max(1, Math.round(rect.width));
  const h = Math.max(1, Math.round(rect.height));
  let changed = false;
  if (c.width !== w) {
    c.width = w;
    changed = true;
  }
  if (c.height !== h) {
    c.height = h;
    changed = true;
  }
  return changed;
}

// The image entities of a 2-D view (origin and below, in path order) with their components.
function imagesOf(view, timeline, cursor) {
  const out = [];
  for (const p of state.entities) {
    if (p !== view.node.origin && !p.startsWith(view.node.origin + "/")) continue;
    const comps = store.latest(p, timeline, cursor);
    if (comps && comps.has("Image:rgba") && comps.has("Image:size")) out.push({ path: p, comps });
  }
  return out;
}

// Draws a 2-D view: every image below its origin within the view's visual bounds (later paths
// on top), and under the mouse the pixel, the tensor value there and the frame values.
function draw2d(view, timeline, cursor) {
  const images = imagesOf(view, timeline, cursor);
  const resized = fitCanvas(view.canvas);
  const paths = images.map((i) => i.path).join("\n");
  const same = images.every((i) => view.cache?.get(i.path)?.rgba === i.comps.get("Image:rgba"));
  if (!resized && view.key !== "" && paths === view.key && same) return view.draws;
  view.key = paths || "-";
  const ctx = view.canvas.getContext("2d");
  ctx.fillStyle = "#0d1011";
  ctx.fillRect(0, 0, view.canvas.width, view.canvas.height);
  const b = view.node.bounds && view.node.bounds.get("VisualBounds2D:range");
  view.cache = view.cache || new Map();
  let draws = 0;
  let place = null;
  for (const { path, comps } of images) {
    const [w, h] = comps.get("Image:size").values;
    const rgba = comps.get("Image:rgba");
    if (rgba.values.length !== w * h * 4) continue;
    let cached = view.cache.get(path);
    if (!cached || cached.w !== w || cached.h !== h) {
      cached = { w, h, canvas: new OffscreenCanvas(w, h), rgba: null };
      view.cache.set(path, cached);
    }
    if (cached.rgba !== rgba) {
      cached.canvas.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(rgba.values), w, h), 0, 0);
      cached.rgba = rgba;
    }
    const [x0, x1, y0, y1] = b ? Array.from(b.values) : [0, w, 0, h];
    place = { x0, y0, scale: Math.min(view.canvas.width / (x1 - x0), view.canvas.height / (y1 - y0)) };
    ctx.imageSmoothingEnabled = comps.get("Image:magnification")?.values[0] !== "nearest";
    ctx.drawImage(cached.canvas, -x0 * place.scale, -y0 * place.scale, w * place.scale, h * place.scale);
    draws++;
  }
  let readout = null;
  if (view.hover && place) {
    const px = pixelAt(place, view.hover);
    for (let i = images.length - 1; i >= 0 && !readout; i--) readout = imageReadout(images[i].path, images[i].comps, px);
  }
  if (view.readout) view.readout.textContent = readout ? readout.text : "";
  state.views2d[view.node.name] = { images: images.map((i) => i.path), readout };
  return draws;
}

function formatValue(v) {
  return Number(v.toPrecision(4)).toString();
}

// Draws a time-series view: the series of its origin over the window its visible time range
// selects around the time bar's time (on the chart's own timeline), with gaps where a value is
// not a number.
function drawChart(view, timeline, shown) {
  const origin = view.node.origin;
  const range = view.node.timeRange;
  const chartTimeline = range?.get("VisibleTimeRange:timeline")?.values[0] || timeline || [...store.timelines.keys()][0];
  const tl = store.timelines.get(chartTimeline);
  let at = null;
  if (tl) {
    if (scrubbed === null) at = tl.max;
    else if (chartTimeline === timeline) at = shown;
    else at = store.timeAt(timeline, shown, chartTimeline) ?? tl.min;
  }
  const resized = fitCanvas(view.canvas);
  const key = `${store.entities.get(origin)?.version}|${at}`;
  if (!resized && key === view.key) return view.draws;
  view.key = key;
  const ctx = view.canvas.getContext("2d");
  const W = view.canvas.width;
  const H = view.canvas.height;
  ctx.fillStyle = "#0d1011";
  ctx.fillRect(0, 0, W, H);
  if (at === null) return 0;
  const points = store.series(origin, chartTimeline);
  if (!points.length) return 0;
  const styles = store.latest(origin);
  const colors = styles?.get("SeriesLines:colors");
  const widths = styles?.get("SeriesLines:widths");
  const window = scrubbed === null ? followedWindow(chartWindow(range, at), points) : chartWindow(range, at);
  const { lines, vMin, vMax } = chartLines(points, window, { width: W, height: H });
  const names = styles?.get("SeriesLines:names")?.values || [];
  state.charts[view.node.name] = {
    timeline: chartTimeline, start: String(window.start), end: String(window.end),
    lines: lines.map((series) => series.length), points: lines.map((series) => series.reduce((n, l) => n + l.length, 0)),
    names: names.slice(0, lines.length), range: [vMin, vMax],
  };
  let drawn = 0;
  lines.forEach((series, s) => {
    ctx.beginPath();
    ctx.strokeStyle = colors && colors.count > s
      ? `rgb(${colors.values[4 * s]},${colors.values[4 * s + 1]},${colors.values[4 * s + 2]})` : "#ccc";
    ctx.lineWidth = widths && widths.count > s ? widths.values[s] : 1;
    for (const line of series) {
      line.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    }
    ctx.stroke();
    drawn++;
  });
  // Below the title on the left (the oldest side): the top value, the series' names (legend);
  // the bottom value at the bottom.
  ctx.font = "11px sans-serif";
  ctx.fillStyle = "#8aa0a8";
  ctx.fillText(formatValue(vMax), 8, 30);
  ctx.fillText(formatValue(vMin), 8, H - 8);
  names.slice(0, lines.length).forEach((name, s) => {
    ctx.fillStyle = colors && colors.count > s
      ? `rgb(${colors.values[4 * s]},${colors.values[4 * s + 1]},${colors.values[4 * s + 2]})` : "#ccc";
    ctx.fillText(name, 8, 46 + 14 * s);
  });
  return drawn;
}

function frame() {
  const t0 = performance.now();
  try {
    if (layoutDirty) {
      buildLayout();
      lastBuildKey = "";
    }
    publish();
    const { timeline, cursor, shown } = cursorTime();
    if (renderer) {
      const rect = canvas.getBoundingClientRect();
      const size = `${Math.round(rect.width)}x${Math.round(rect.height)}`;
      const cleared = size !== canvasSize;
      if (cleared) {
        canvasSize = size;
        renderer.setSize(Math.round(rect.width), Math.round(rect.height), false); // reallocates
        renderer.setScissor(0, 0, rect.width, rect.height);
        renderer.setClearColor(0x000000, 0); // transparent outside the 3-D views: 2-D views lie below
        renderer.clear();
      }
      // Views take up rows only when rows arrived or the cursor moved; each draws only when
      // what it shows changed (the canvas keeps what was drawn).
      const key = `${store.version}|${timeline}|${cursor}`;
      const changed = key !== lastBuildKey;
      lastBuildKey = key;
      const graph = changed ? frameGraph(store, timeline, cursor) : null;
      for (const v of views3d) {
        if (changed) v.update(store, timeline, cursor, graph);
        if (v.render(renderer, rect, cleared)) state.renders++;
        state.drawsPerView[v.node.name] = v.draws;
        state.framings[v.node.name] = v.framings;
      }
    }
    for (const v of views2d) {
      v.draws = v.node.viewClass === "2D" ? draw2d(v, timeline, cursor) : drawChart(v, timeline, shown);
      state.drawsPerView[v.node.name] = v.draws;
    }
  } catch (error) {
    state.errors.push(`draw: ${error.message}`);
  }
  state.frameTimes.push(performance.now() - t0);
  if (state.frameTimes.length > 4000) state.frameTimes.splice(0, state.frameTimes.length - 4000);
  requestAnimationFrame(frame);
}

// Scrubbing stops following the newest time; "follow" (or the slider's end) follows it again.
followElement.addEventListener("change", () => {
  scrubbed = followElement.checked ? null : BigInt(state.time.cursor ?? 0);
});
cursorElement.addEventListener("input", () => {
  const tl = state.time.timeline && store.timelines.get(state.time.timeline);
  if (!tl) return;
  const step = Number(cursorElement.value);
  scrubbed = step >= SLIDER_STEPS ? null : sliderToTime(tl, step);
});
timelineElement.addEventListener("change", () => {
  chosenTimeline = timelineElement.value;
  const tl = store.timelines.get(chosenTimeline);
  if (scrubbed !== null && tl) scrubbed = sliderToTime(tl, Number(cursorElement.value));
});
connect();
requestAnimationFrame(frame);
// The label also turns when nothing arrives at all.
setInterval(showDataLabel, 250);
