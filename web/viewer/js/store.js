// What the viewer knows of the recording: per entity its static components (static shadows
// temporal), its newest temporal value of each component, and its temporal rows in log order
// within a byte budget; the timelines seen; the layout. Pure data, no drawing, so that tests can
// drive it.

// Rows an entity keeps: at most this many bytes of component data (and this many rows). Small
// rows (scalars, poses) are copied out of their frame so that a long history of them does not
// keep whole batches alive; large rows stay views into the frame.
export const ENTITY_BYTES = 4 * 1024 * 1024;
export const ENTITY_ROWS = 40000;
const COPY_BELOW = 1024;
const ROW_OVERHEAD = 64;

function componentBytes(c) {
  if (Array.isArray(c.values)) return c.values.reduce((n, s) => n + s.length, 0);
  return c.values.byteLength;
}

// The value of `row` on `timeline`, or undefined when the row is not on it.
export function timeOf(row, timeline) {
  for (const t of row.times) if (t.timeline === timeline) return t.value;
  return undefined;
}

export class Store {
  constructor() {
    this.serial = 0; // entity versions come from here and stay unique across resets
    this.reset();
  }
  reset() {
    // path -> { static, latest: Map(name -> component), rows, bytes, version, merged, at }
    this.entities = new Map();
    this.timelines = new Map(); // name -> { kind, min, max } (BigInt values)
    this.layoutMessages = [];
    this.activeLayout = null;
    this.rows = 0;
    this.hello = null;
    this.trimmed = false;
    this.version = (this.version || 0) + 1;
  }
  entity(path) {
    let e = this.entities.get(path);
    if (!e) {
      e = { static: new Map(), latest: new Map(), rows: [], bytes: 0, version: 0, merged: null, at: null, received: 0 };
      this.entities.set(path, e);
    }
    return e;
  }
  applyRows(rows) {
    this.version++;
    for (const row of rows) {
      const e = this.entity(row.path);
      this.rows++;
      e.version = ++this.serial;
      e.merged = null;
      e.at = null;
      if (row.isStatic) {
        for (const c of row.components) e.static.set(c.name, c);
        continue;
      }
      e.received++;
      for (const t of row.times) {
        const tl = this.timelines.get(t.timeline);
        if (!tl) this.timelines.set(t.timeline, { kind: t.kind, min: t.value, max: t.value });
        else {
          if (t.value < tl.min) tl.min = t.value;
          if (t.value > tl.max) tl.max = t.value;
        }
      }
      let bytes = 0;
      for (const c of row.components) bytes += componentBytes(c);
      if (bytes < COPY_BELOW) {
        for (const c of row.components) if (!Array.isArray(c.values)) c.values = c.values.slice();
      }
      row.bytes = bytes + ROW_OVERHEAD;
      for (const c of row.components) e.latest.set(c.name, c);
      e.rows.push(row);
      e.bytes += row.bytes;
      if (e.bytes > ENTITY_BYTES || e.rows.length > ENTITY_ROWS) {
        this.#trim(e);
        this.trimmed = true;
      }
    }
    if (this.trimmed) this.#rangeStarts();
  }
  // After rows were dropped: each timeline starts at the oldest row still kept on it (the
  // first such row of each entity; rows are in log order), so that the time bar offers only
  // times for which something is kept.
  #rangeStarts() {
    this.trimmed = false;
    for (const [name, tl] of this.timelines) {
      let min;
      for (const e of this.entities.values()) {
        for (const row of e.rows) {
          const t = timeOf(row, name);
          if (t === undefined) continue;
          if (min === undefined || t < min) min = t;
          break;
        }
      }
      if (min !== undefined && min > tl.min) tl.min = min;
    }
  }
  // Drops an entity's oldest rows down to 7/8 of its budget (so that trimming is rare).
  #trim(e) {
    let k = 0;
    const bytes = (ENTITY_BYTES / 8) * 7;
    const rows = Math.floor((ENTITY_ROWS / 8) * 7);
    while (k < e.rows.length - 1 && (e.bytes > bytes || e.rows.length - k > rows)) e.bytes -= e.rows[k++].bytes;
    e.rows.splice(0, k);
  }
  applyLayout(messages) {
    this.layoutMessages = messages;
    const activate = messages.filter((m) => m.kind === 2 && m.makeActive);
    this.activeLayout = activate.length ? activate[activate.length - 1].storeId : null;
  }
  // The latest value of each component of an entity: the newest one (cursor null), or the
  // newest at or before `cursor` on `timeline` (rows not on that timeline do not count); static
  // components win over temporal ones of the same name. The map is shared: do not change it.
  latest(path, timeline = null, cursor = null) {
    const e = this.entities.get(path);
    if (!e) return null;
    if (timeline === null || cursor === null) {
      if (!e.merged) {
        e.merged = new Map(e.latest);
        for (const [name, c] of e.static) e.merged.set(name, c);
      }
      return e.merged;
    }
    if (e.at && e.at.timeline === timeline && e.at.cursor === cursor) return e.at.map;
    const out = new Map();
    for (let i = e.rows.length - 1; i >= 0 && out.size < e.latest.size; i--) {
      const row = e.rows[i];
      const t = timeOf(row, timeline);
      if (t === undefined || t > cursor) continue;
      for (const c of row.components) if (!out.has(c.name)) out.set(c.name, c);
    }
    for (const [name, c] of e.static) out.set(name, c);
    e.at = { timeline, cursor, map: out };
    return out;
  }
  // The newest value on timeline `to` of the rows at or before `cursor` on timeline `from`
  // (for a view on another timeline than the time bar's), or undefined.
  timeAt(from, cursor, to) {
    let best;
    let bestFrom;
    for (const e of this.entities.values()) {
      for (let i = e.rows.length - 1; i >= 0; i--) {
        const row = e.rows[i];
        const f = timeOf(row, from);
        if (f === undefined || f > cursor) continue;
        const t = timeOf(row, to);
        if (t === undefined) continue;
        if (bestFrom === undefined || f > bestFrom || (f === bestFrom && t > best)) {
          bestFrom = f;
          best = t;
        }
        break;
      }
    }
    return best;
  }
  // Scalar series of an entity on a timeline, in log order: [{ t, values }].
  series(path, timeline) {
    const e = this.entities.get(path);
    if (!e) return [];
    const out = [];
    for (const row of e.rows) {
      const t = timeOf(row, timeline);
      if (t === undefined) continue;
      const c = row.components.find((x) => x.name === "Scalars:values");
      if (c) out.push({ t, values: c.values });
    }
    return out;
  }
  // The layout's records by entity path (rows of the data messages of the active store, or of
  // every store when none is active), components merged in order.
  layoutRecords() {
    const records = new Map();
    for (const m of this.layoutMessages) {
      if (m.kind !== 1) continue;
      if (this.activeLayout && m.storeId !== this.activeLayout) continue;
      for (const row of m.rows) {
        let r = records.get(row.path);
        if (!r) records.set(row.path, (r = new Map()));
        for (const c of row.components) r.set(c.name, c);
      }
    }
    return records;
  }
  // The timeline the layout's time panel selects, or null.
  panelTimeline() {
    const panel = this.layoutRecords().get("time_panel");
    const t = panel && panel.get("Panel:timeline");
    return t ? t.values[0] : null;
  }
  // The layout as a tree: { kind: "container"|"view", ... }.
  layoutTree() {
    const records = this.layoutRecords();
    const text = (r, n) => (r && r.get(n) ? r.get(n).values[0] : undefined);
    const viewport = records.get("viewport");
    const build = (path, depth = 0) => {
      const r = records.get(path);
      if (!r || depth > 32) return null;
      if (r.has("View:class")) {
        const props = (name) => records.get(`${path}/${name}`) || null;
        const overrides = new Map();
        const prefix = `${path}/ViewContents/individual_overrides/`;
        for (const [p, rec] of records) {
          if (!p.startsWith(prefix)) continue;
          let entity = p.slice(prefix.length);
          if (entity.endsWith("/visualizers") && rec.has("EntityBehavior:visible")) {
            entity = entity.slice(0, -"/visualizers".length);
          }
          const o = overrides.get(entity) || {};
          if (rec.has("VisualizerOverrides:visualizers")) o.visualizers = rec.get("VisualizerOverrides:visualizers").values;
          if (rec.has("EntityBehavior:visible")) o.visible = rec.get("EntityBehavior:visible").values[0] !== 0;
          overrides.set(entity, o);
        }
        return {
          kind: "view", path, viewClass: text(r, "View:class"), name: text(r, "View:display_name"),
          origin: text(r, "View:origin"), eye: props("EyeControls3D"), background: props("Background"),
          bounds: props("VisualBounds2D"), timeRange: props("VisibleTimeRange") || props("VisibleTimeRanges"),
          overrides,
        };
      }
      const children = r.has("Container:children") ? r.get("Container:children").values : [];
      const shares = (n) => (r.has(n) ? Array.from(r.get(n).values) : null);
      return {
        kind: "container", path, containerKind: text(r, "Container:kind"), name: text(r, "Container:display_name"),
        columnShares: shares("Container:column_shares"), rowShares: shares("Container:row_shares"),
        gridColumns: r.has("Container:grid_columns") ? r.get("Container:grid_columns").values[0] : null,
        children: children.map((c) => build(c, depth + 1)).filter(Boolean),
      };
    };
    const root = viewport ? text(viewport, "Viewport:root_container") : null;
    return root ? build(root) : null;
  }
}

// A plain description of a layout tree (names and kinds), for the page's state.
export function describeTree(node) {
  if (!node) return null;
  if (node.kind === "view") return { view: node.viewClass, name: node.name, origin: node.origin };
  return { container: node.containerKind, name: node.name, children: node.children.map(describeTree) };
}
