// A history chart's geometry: the polylines of each series over a time window, broken where a
// value is not a number (a gap) and clipped to the window. Pure, so that tests can drive it.

// points: [{ t (BigInt), values }] in log order; window: { start, end } (BigInt, inclusive);
// size: { width, height }. Returns { lines: per series a list of polylines ([x, y] pairs),
// vMin, vMax }: x grows with time from 0 to width, y from the bottom (vMin) to the top (vMax),
// with a 5-pixel margin.
export function chartLines(points, window, size) {
  const inWindow = points.filter((p) => p.t >= window.start && p.t <= window.end);
  const n = points.length ? points[0].values.length : 0;
  let vMin = 0;
  let vMax = 0;
  for (const p of inWindow) {
    for (const v of p.values) {
      if (!Number.isFinite(v)) continue;
      if (v > vMax) vMax = v;
      if (v < vMin) vMin = v;
    }
  }
  if (vMax === vMin) vMax = vMin + 1;
  const span = Number(window.end - window.start) || 1;
  const { width, height } = size;
  const x = (t) => (Number(t - window.start) / span) * width;
  const y = (v) => height - 5 - ((v - vMin) / (vMax - vMin)) * (height - 10);
  const lines = [];
  for (let s = 0; s < n; s++) {
    const series = [];
    let line = null;
    for (const p of inWindow) {
      const v = p.values[s];
      if (!Number.isFinite(v)) {
        line = null; // a gap
        continue;
      }
      if (!line) series.push((line = []));
      line.push([x(p.t), y(v)]);
    }
    lines.push(series);
  }
  return { lines, vMin, vMax };
}

// The window a view's visible time range selects around the cursor: [cursor + start offset,
// cursor + end offset], by default the 60 s before the cursor.
export function chartWindow(range, cursor) {
  const start = range?.get("VisibleTimeRange:start_cursor_offset")?.values[0] ?? -60000000000n;
  const end = range?.get("VisibleTimeRange:end_cursor_offset")?.values[0] ?? 0n;
  return { start: cursor + BigInt(start), end: cursor + BigInt(end) };
}

// The window of a chart that follows the newest time: it starts no earlier than the oldest point
// the chart holds, so that the curves span the chart's width from its first data on. (Scrubbed,
// the chart keeps the window its time range selects.)
export function followedWindow(window, points) {
  if (!points.length) return window;
  const first = points[0].t;
  if (first > window.start && first < window.end) return { start: first, end: window.end };
  return window;
}
