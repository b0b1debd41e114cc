// The page's pure modules: the store's latest values at a cursor on any timeline and its row
// budget, the chart's lines with gaps, the time bar's texts and slider, the split of points into
// screen-space sprites and spheres, strips, boxes, triangles, the 2-D view's readout, and the
// label of what the page's data are.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ENTITY_BYTES, ENTITY_ROWS, Store } from "../js/store.js";
import { chartLines, chartWindow, followedWindow } from "../js/chart.js";
import { TimelineKind, chooseTimeline, formatTime, sliderToTime, timeToSlider } from "../js/timebar.js";
import { boxEdges, splitPoints, stripSegments, validTriangles } from "../js/drawables.js";
import { imageReadout, pixelAt } from "../js/view2d.js";
import { ROWS_STALE_MS, dataLabel } from "../js/status.js";

const f32 = (name, values, width = 1) => ({ name, type: 4, width, count: values.length / width, values: Float32Array.from(values) });
const f64 = (name, values) => ({ name, type: 5, width: 1, count: values.length, values: Float64Array.from(values) });
const u8 = (name, values, width = 4) => ({ name, type: 1, width, count: values.length / width, values: Uint8Array.from(values) });
const u32 = (name, values, width = 1) => ({ name, type: 2, width, count: values.length / width, values: Uint32Array.from(values) });
const text = (name, values) => ({ name, type: 6, width: 1, count: values.length, values });
const at = (times) => Object.entries(times).map(([timeline, [kind, value]]) => ({ timeline, kind, value: BigInt(value) }));
const row = (path, times, components, isStatic = false) => ({ path, isStatic, times: at(times), components });
const comps = (list) => new Map(list.map((c) => [c.name, c]));

test("latest values: newest, at a cursor on each kind of timeline, static shadows temporal", () => {
  const s = new Store();
  s.applyRows([
    row("a", {}, [text("Image:magnification", ["nearest"]), f64("Scalars:values", [-1])], true),
    row("a", { frame: [1, 1], clock: [2, 1000], elapsed: [3, 10] }, [f64("Scalars:values", [1]), u8("SeriesLines:colors", [1, 2, 3, 4])]),
    row("a", { frame: [1, 2], clock: [2, 2000], elapsed: [3, 20] }, [f32("Tensor:values", [2])]),
    row("a", { frame: [1, 3] }, [f32("Tensor:values", [3])]),
    row("a", { clock: [2, 4000] }, [f32("Tensor:values", [4])]),
  ]);
  const value = (m, n) => (m.get(n) ? Array.from(m.get(n).values) : null);
  const cases = [
    // [timeline, cursor, Tensor:values, SeriesLines:colors present]
    [null, null, [4], true],
    ["frame", 3n, [3], true],
    ["frame", 2n, [2], true],
    ["frame", 1n, null, true],
    ["frame", 0n, null, false],
    ["clock", 3999n, [2], true], // the row on "frame" only does not count on "clock"
    ["clock", 4000n, [4], true],
    ["elapsed", 15n, null, true],
    ["elapsed", 1000n, [2], true],
  ];
  for (const [timeline, cursor, tensor, colours] of cases) {
    const m = s.latest("a", timeline, cursor);
    const what = `${timeline}@${cursor}`;
    assert.deepEqual(value(m, "Tensor:values"), tensor, what);
    assert.equal(m.has("SeriesLines:colors"), colours, what);
    assert.deepEqual(value(m, "Scalars:values"), [-1], what); // static wins
    assert.deepEqual(m.get("Image:magnification").values, ["nearest"], what);
  }
  assert.deepEqual(Object.fromEntries([...s.timelines].map(([n, t]) => [n, [t.kind, t.min, t.max]])), {
    frame: [1, 1n, 3n], clock: [2, 1000n, 4000n], elapsed: [3, 10n, 20n],
  });
  assert.equal(s.latest("missing"), null);
});

test("latest values follow new rows; a row's small arrays leave the frame's buffer", () => {
  const s = new Store();
  const frame = new ArrayBuffer(64);
  const values = new Float64Array(frame, 8, 2);
  values.set([1, 2]);
  s.applyRows([row("a", { t: [1, 1] }, [{ name: "Scalars:values", type: 5, width: 1, count: 2, values }])]);
  const first = s.latest("a");
  assert.notEqual(first.get("Scalars:values").values.buffer, frame);
  values[0] = 99; // the frame's buffer may be reused or freed: the store keeps its own copy
  assert.deepEqual(Array.from(s.latest("a").get("Scalars:values").values), [1, 2]);
  s.applyRows([row("a", { t: [1, 2] }, [f64("Scalars:values", [3, 4])])]);
  assert.deepEqual(Array.from(s.latest("a").get("Scalars:values").values), [3, 4]);
  assert.deepEqual(Array.from(first.get("Scalars:values").values), [1, 2], "an earlier answer is not changed");
});

test("an entity keeps its newest rows within its byte and row budget", () => {
  const s = new Store();
  const big = new Uint8Array(256 * 1024);
  for (let i = 0; i < 40; i++) s.applyRows([row("img", { t: [1, i] }, [u8("Image:rgba", big)])]);
  const e = s.entities.get("img");
  assert.ok(e.bytes <= ENTITY_BYTES, `${e.bytes}`);
  assert.equal(e.rows[e.rows.length - 1].times[0].value, 39n);
  assert.ok(e.rows.length >= 10 && e.rows.length < 40, `${e.rows.length}`);
  const many = [];
  for (let i = 0; i < ENTITY_ROWS + 10; i++) many.push(row("scalar", { t: [1, i] }, [f64("Scalars:values", [i])]));
  s.applyRows(many);
  const rows = s.entities.get("scalar").rows;
  assert.ok(rows.length <= ENTITY_ROWS);
  assert.equal(rows[rows.length - 1].times[0].value, BigInt(ENTITY_ROWS + 9));
  assert.deepEqual(Array.from(s.latest("scalar", "t", 30000n).get("Scalars:values").values), [30000]);
  // The time bar's range starts at the oldest row kept on the timeline, by any entity.
  const oldest = [s.entities.get("img").rows[0], rows[0]].map((r) => r.times[0].value);
  assert.ok(oldest[0] > 0n && oldest[0] < oldest[1]);
  assert.equal(s.timelines.get("t").min, oldest[0], "the oldest row any entity keeps");
  const alone = new Store();
  for (let i = 0; i < 40; i++) alone.applyRows([row("img", { t: [1, 100 + i] }, [u8("Image:rgba", big)])]);
  const kept = alone.entities.get("img").rows[0].times[0].value;
  assert.ok(kept > 100n);
  assert.deepEqual([alone.timelines.get("t").min, alone.timelines.get("t").max], [kept, 139n]);
});

test("entity versions stay unique across a reset (a reconnect's fresh replay)", () => {
  const s = new Store();
  s.applyRows([row("a", { t: [1, 1] }, [f64("Scalars:values", [1])]), row("a", { t: [1, 2] }, [f64("Scalars:values", [2])])]);
  const before = s.entities.get("a").version;
  s.reset();
  s.applyRows([row("a", { t: [1, 1] }, [f64("Scalars:values", [5])])]);
  s.applyRows([row("a", { t: [1, 2] }, [f64("Scalars:values", [6])])]);
  assert.notEqual(s.entities.get("a").version, before, "a view would keep the old drawables");
  assert.deepEqual(Array.from(s.latest("a").get("Scalars:values").values), [6]);
});

test("time on another timeline at a cursor", () => {
  const s = new Store();
  s.applyRows([
    row("a", { seq: [1, 1], ns: [2, 100] }, [f64("Scalars:values", [1])]),
    row("b", { seq: [1, 2], ns: [2, 250] }, [f64("Scalars:values", [1])]),
    row("a", { seq: [1, 3], ns: [2, 300] }, [f64("Scalars:values", [1])]),
    row("c", { seq: [1, 4] }, [f64("Scalars:values", [1])]),
  ]);
  for (const [cursor, expected] of [[0n, undefined], [1n, 100n], [2n, 250n], [4n, 300n]]) {
    assert.equal(s.timeAt("seq", cursor, "ns"), expected, `seq ${cursor}`);
  }
});

test("chart lines break at gaps and stay in the window", () => {
  const pts = [[0, 1, 0], [10, NaN, 2], [20, 3, NaN], [30, 4, 4], [40, 5, 8]].map(([t, ...v]) => ({ t: BigInt(t), values: v }));
  const cases = [
    // [window start, end, lines per series (point counts)]
    [0n, 40n, [[1, 3], [2, 2]]],
    [10n, 40n, [[3], [1, 2]]],
    [25n, 35n, [[1], [1]]],
    [100n, 200n, [[], []]],
  ];
  for (const [start, end, shape] of cases) {
    const { lines } = chartLines(pts, { start, end }, { width: 100, height: 50 });
    assert.deepEqual(lines.map((series) => series.map((l) => l.length)), shape, `${start}..${end}`);
  }
  const { lines, vMin, vMax } = chartLines(pts, { start: 0n, end: 40n }, { width: 100, height: 50 });
  assert.deepEqual([vMin, vMax], [0, 8]);
  assert.deepEqual(lines[1][1][1], [100, 5]); // the window's end is the right edge, vMax the top margin
  assert.deepEqual(lines[1][0][0], [0, 45]); // vMin at the bottom margin
  const flat = chartLines([{ t: 0n, values: [2] }, { t: 1n, values: [2] }], { start: 0n, end: 1n }, { width: 10, height: 20 });
  assert.ok(flat.lines[0][0].every(([, y]) => Number.isFinite(y)));
});

test("chart window around the cursor", () => {
  const range = new Map([
    ["VisibleTimeRange:start_cursor_offset", { values: BigInt64Array.of(-5n) }],
    ["VisibleTimeRange:end_cursor_offset", { values: BigInt64Array.of(1n) }],
  ]);
  assert.deepEqual(chartWindow(range, 100n), { start: 95n, end: 101n });
  assert.deepEqual(chartWindow(null, 100n * 1000000000n), { start: 40n * 1000000000n, end: 100n * 1000000000n });
});

test("a followed chart window starts at the oldest point it holds", () => {
  const pts = [{ t: 70n, values: [1] }, { t: 90n, values: [2] }];
  assert.deepEqual(followedWindow({ start: 40n, end: 100n }, pts), { start: 70n, end: 100n });
  assert.deepEqual(followedWindow({ start: 80n, end: 100n }, pts), { start: 80n, end: 100n }, "older data: the window as chosen");
  assert.deepEqual(followedWindow({ start: 40n, end: 100n }, []), { start: 40n, end: 100n });
  assert.deepEqual(followedWindow({ start: 40n, end: 60n }, pts), { start: 40n, end: 60n }, "data after the window");
  // The curves then span the whole width.
  const { lines } = chartLines(pts, followedWindow({ start: 40n, end: 90n }, pts), { width: 100, height: 50 });
  assert.deepEqual([lines[0][0][0][0], lines[0][0][1][0]], [0, 100]);
});

test("time bar: timeline choice, texts of each kind, slider positions", () => {
  assert.equal(chooseTimeline(["a", "sensor_time"], "sensor_time"), "sensor_time");
  assert.equal(chooseTimeline(["a", "b"], "sensor_time"), "a");
  assert.equal(chooseTimeline([], "a"), null);
  const texts = [
    [TimelineKind.Sequence, 42n, "#42"],
    [TimelineKind.Timestamp, 1700000000123456789n, "2023-11-14 22:13:20.123Z"],
    [TimelineKind.Timestamp, -1n, "1969-12-31 23:59:59.999Z"],
    [TimelineKind.Duration, 1234567890n, "1.235 s"],
    [TimelineKind.Duration, -2500000n, "-0.003 s"],
    [TimelineKind.Duration, 0n, "0.000 s"],
  ];
  for (const [kind, value, expected] of texts) assert.equal(formatTime(kind, value), expected, `${kind} ${value}`);
  const tl = { min: 1000n, max: 3000n };
  for (const [step, t] of [[0, 1000n], [500, 2000n], [1000, 3000n], [-5, 1000n], [2000, 3000n]]) {
    assert.equal(sliderToTime(tl, step), t, `step ${step}`);
  }
  for (const [t, step] of [[1000n, 0], [2000n, 500], [3000n, 1000], [0n, 0], [9999n, 1000]]) {
    assert.equal(timeToSlider(tl, t), step, `time ${t}`);
  }
  assert.equal(timeToSlider({ min: 5n, max: 5n }, 5n), 1000);
  const huge = { min: -(2n ** 62n), max: 2n ** 62n }; // beyond a double's exact integers
  assert.equal(sliderToTime(huge, 500), 0n);
});

test("points: screen-pixel radii become sprites, the rest spheres, invisible ones none", () => {
  const positions = f32("Points3D:positions", [0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3], 3);
  const cases = [
    // [radii, colours, screen (index, size px), world (index, radius)]
    [[-3], null, [[0, 6], [1, 6], [2, 6], [3, 6]], []],
    [[0.5, -2, 0, -1.5], null, [[1, 4], [3, 3]], [[0, 0.5]]],
    [null, null, [], [[0, 0.002], [1, 0.002], [2, 0.002], [3, 0.002]]],
    [[-3], [255, 0, 0, 255, 0, 0, 0, 0], [[0, 6]], []], // alpha 0 is left out; the last colour repeats
  ];
  for (const [radii, colours, screen, world] of cases) {
    const list = [positions];
    if (radii) list.push(f32("Points3D:radii", radii));
    if (colours) list.push(u8("Points3D:colors", colours));
    const got = splitPoints(comps(list));
    const what = JSON.stringify({ radii, colours });
    assert.equal(got.screen.count, screen.length, what);
    screen.forEach(([i, size], k) => {
      assert.deepEqual(Array.from(got.screen.positions.subarray(3 * k, 3 * k + 3)), [i, i, i], what);
      assert.equal(got.screen.sizes[k], size, what);
    });
    assert.equal(got.world.count, world.length, what);
    world.forEach(([i, r], k) => {
      assert.deepEqual(Array.from(got.world.positions.subarray(3 * k, 3 * k + 3)), [i, i, i], what);
      assert.ok(Math.abs(got.world.radii[k] - r) < 1e-7, what);
    });
  }
  assert.equal(splitPoints(comps([positions, u8("Points3D:sphere_shading", [0], 1)])).sphereShading, false);
});

test("line strips become segments; a length beyond the positions ends them", () => {
  const pos = f32("LineStrips3D:positions", [0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 0, 2, 0], 3);
  const cases = [
    [[3, 2], 3],
    [[5], 4],
    [[1, 1, 3], 2],
    [[9, 9], 4],
  ];
  for (const [lengths, segments] of cases) {
    const got = stripSegments(comps([pos, u32("LineStrips3D:strip_lengths", lengths), u8("LineStrips3D:colors", [9, 8, 7, 255, 1, 2, 3, 255])]));
    assert.equal(got.count, segments, JSON.stringify(lengths));
    assert.equal(got.positions.length, 6 * segments);
  }
  const two = stripSegments(comps([pos, u32("LineStrips3D:strip_lengths", [3, 2]), u8("LineStrips3D:colors", [9, 8, 7, 255, 1, 2, 3, 255])]));
  assert.deepEqual(Array.from(two.positions.subarray(12, 18)), [0, 1, 0, 0, 2, 0]); // the second strip's segment
  assert.deepEqual(Array.from(two.colors.subarray(12, 18)), [1, 2, 3, 1, 2, 3]);
});

test("wire boxes: corners from half sizes, rotation and centre", () => {
  const s = Math.SQRT1_2;
  const got = boxEdges(comps([
    f32("Boxes3D:half_sizes", [1, 2, 3], 3), f32("Boxes3D:centers", [10, 0, 0], 3),
    f32("Boxes3D:rotations", [0, 0, s, s], 4), u8("Boxes3D:colors", [1, 2, 3, 179]),
  ]));
  assert.equal(got.count, 12);
  assert.equal(got.alpha, 179);
  // The first corner (-1, -2, -3) turned 90° about Z is (2, -1, -3), then moved by the centre.
  const c = Array.from(got.positions.subarray(0, 3)).map((v) => Math.round(v * 1e5) / 1e5);
  assert.deepEqual(c, [12, -1, -3]);
  const xs = [];
  for (let i = 0; i < got.positions.length; i += 3) xs.push(got.positions[i]);
  assert.deepEqual([Math.min(...xs), Math.max(...xs)].map((v) => Math.round(v * 1e5) / 1e5), [8, 12]);
});

test("triangles naming a missing vertex are left out", () => {
  const ok = u32("Mesh3D:triangle_indices", [0, 1, 2, 2, 1, 0], 3);
  assert.equal(validTriangles(ok, 3), ok.values);
  assert.deepEqual(Array.from(validTriangles(u32("i", [0, 1, 2, 0, 1, 3, 2, 1, 0], 3), 3)), [0, 1, 2, 2, 1, 0]);
  assert.deepEqual(Array.from(validTriangles(u32("i", [0, 1, 2, 0], 1), 3)), [0, 1, 2]);
});

test("2-D readout: the pixel under the mouse, the tensor value there and the named values", () => {
  const w = 3, h = 2;
  const rgba = [];
  for (let i = 0; i < w * h; i++) rgba.push(i, 0, 0, 255);
  const image = comps([
    u32("Image:size", [w, h], 2), u8("Image:rgba", rgba),
    u32("Tensor:shape", [h, w]), text("Tensor:dim_names", ["row", "column"]), f32("Tensor:values", [0, 0.5, 1, 1.5, 2, 2.25]),
    f64("any:frame_sequence", [7]), text("any:frame_id", ["l_wrist"]),
  ]);
  const place = { x0: -1, y0: -1, scale: 10 }; // bounds start one pixel before the image
  const cases = [
    [{ x: 15, y: 15 }, { column: 0, row: 0, value: 0 }],
    [{ x: 39, y: 29 }, { column: 2, row: 1, value: 2.25 }],
    [{ x: 5, y: 15 }, null],
    [{ x: 40, y: 15 }, null],
  ];
  for (const [point, expected] of cases) {
    const got = imageReadout("img", image, pixelAt(place, point));
    if (!expected) {
      assert.equal(got, null, JSON.stringify(point));
      continue;
    }
    assert.deepEqual({ column: got.column, row: got.row, value: got.value }, expected, JSON.stringify(point));
    assert.equal(got.rgba[0], got.row * w + got.column);
  }
  assert.equal(imageReadout("img", image, { x: 2, y: 1 }).text, "row 1, column 2: 2.25 · frame_sequence 7 · frame_id l_wrist");
  const wrongShape = new Map(image);
  wrongShape.set("Tensor:shape", u32("Tensor:shape", [w, h]));
  const got = imageReadout("img", wrongShape, { x: 2, y: 1 });
  assert.equal(got.value, null);
  assert.ok(got.text.startsWith("column 2, row 1 · "), got.text);
});

test("the data label is live only while every named stream is live and rows arrive", () => {
  const s = (name, state, detail = "") => ({ name, state, detail });
  const joint = s("joint_states", "live");
  const staleJoint = s("joint_states", "stale", "joint_states: no frame received for 1.0 s");
  const ended = s("joint_states", "ended", "joint_states stream ended: Device disconnected");
  const now = 100000;
  const cases = [
    // [streams, ms since rows, expected state, expected text]
    [[joint, s("thumb fingertip", "live")], 10, "live", "live"],
    [null, 10, "live", "live"], // a program that names no streams: the rows alone
    [[joint], null, "waiting", "waiting for data"],
    [[joint], ROWS_STALE_MS + 1, "stale", "stale: no data received for 2.0 s"],
    [null, ROWS_STALE_MS + 1, "stale", "stale: no data received for 2.0 s"],
    [[joint], ROWS_STALE_MS, "live", "live"],
    // The program's word wins, also while rows still arrive (a hand logs every tick).
    [[staleJoint, s("thumb fingertip", "live")], 10, "stale", "stale: joint_states: no frame received for 1.0 s"],
    [[s("joint_states", "waiting"), s("thumb fingertip", "waiting")], 10, "waiting", "waiting for joint_states (+1 more)"],
    [[staleJoint, ended], 10, "ended", "ended: joint_states stream ended: Device disconnected (+1 more)"],
    [[s("index fingertip", "unavailable", "index fingertip: invalid payload: short"), staleJoint], 10,
      "unavailable", "unavailable: index fingertip: invalid payload: short (+1 more)"],
    [[s("EMF poses", "stale")], 10, "stale", "stale: EMF poses"],
  ];
  for (const [streams, ago, state, text] of cases) {
    const label = dataLabel(streams, ago === null ? null : now - ago, now);
    assert.deepEqual(label, { state, text }, JSON.stringify([streams, ago]));
  }
});
