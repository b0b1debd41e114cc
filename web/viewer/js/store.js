// What the viewer knows of the recording: per entity its static components (static shadows
// temporal) and its temporal rows in log order, bounded per entity; the timelines seen; the
// layout. Pure data, no drawing, so that tests can drive it.

const MAX_ROWS_PER_ENTITY = 1200;
const LATEST_SCAN_ROWS = 120;

export class Store {
  constructor() {
    this.reset();
  }
  reset() {
    this.entities = new Map(); // path -> { static: Map(name -> component), rows: [{ times, components }] }
    this.timelines = new Map(); // name -> { kind, min, max } (BigInt values)
    this.layoutMessages = [];
    this.activeLayout = null;
    this.rows = 0;
    this.hello = null;
  }
  entity(path) {
    let e = this.entities.get(path);
    if (!e) {
      e = { static: new Map(), rows: [] };
      this.entities.set(path, e);
    }
    return e;
  }
  applyRows(rows) {
    this.version = (this.version || 0) + 1;
    for (const row of rows) {
      const e = this.entity(row.path);
      this.rows++;
      if (row.isStatic) {
        for (const c of row.components) e.static.set(c.name, c);
        continue;
      }
      for (const t of row.times) {
        const tl = this.timelines.get(t.timeline);
        if (!tl) this.timelines.set(t.timeline, { kind: t.kind, min: t.value, max: t.value });
        else {
          if (t.value < tl.min) tl.min = t.value;
          if (t.value > tl.max) tl.max = t.value;
        }
      }
      e.rows.push(row);
      if (e.rows.length > MAX_ROWS_PER_ENTITY) e.rows.splice(0, e.rows.length - MAX_ROWS_PER_ENTITY);
    }
  }
  applyLayout(messages) {
    this.layoutMessages = messages;
    const activate = messages.filter((m) => m.kind === 2 && m.makeActive);
    this.activeLayout = activate.length ? activate[activate.length - 1].storeId : null;
  }
  // The latest value of each component of an entity at or before `cursor` on `timeline`
  // (null: the newest row); static components win over temporal ones of the same name.
  latest(path, timeline = null, cursor = null) {
    const e = this.entities.get(path);
    if (!e) return null;
    const out = new Map();
    // Rows are scanned newest first; a component not among the newest rows is stale anyway.
    const oldest = Math.max(0, e.rows.length - LATEST_SCAN_ROWS);
    for (let i = e.rows.length - 1; i >= oldest; i--) {
      const row = e.rows[i];
      if (timeline !== null && cursor !== null) {
        const t = row.times.find((x) => x.timeline === timeline);
        if (t && t.value > cursor) continue;
      }
      for (const c of row.components) if (!out.has(c.name)) out.set(c.name, c);
    }
    for (const [name, c] of e.static) out.set(name, c);
    return out;
  }
  // Scalar series of an entity on a timeline: [{ t, values }].
  series(path, timeline) {
    const e = this.entities.get(path);
    if (!e) return [];
    const out = [];
    for (const row of e.rows) {
      const t = row.times.find((x) => x.timeline === timeline);
      const c = row.components.find((x) => x.name === "Scalars:values");
      if (t && c) out.push({ t: t.value, values: c.values });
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
