// The live stream's decoder (STREAM.md): splits the byte stream into frames and decodes each
// with explicit bounds. Number arrays are typed-array views into the frame (no copies).
// Shared by the page and by the node client of the tests.

export const FrameKind = Object.freeze({
  Hello: 1,
  Batch: 2,
  Layout: 3,
  ReplayEnd: 4,
  Dropped: 5,
  Heartbeat: 6,
  Status: 7,
});

// The wire codes of a data stream's state in a status frame.
export const StreamState = Object.freeze({ 1: "waiting", 2: "live", 3: "stale", 4: "unavailable", 5: "ended" });

export const ScalarType = Object.freeze({ U8: 1, U32: 2, I64: 3, F32: 4, F64: 5, Text: 6 });

const MAX_FRAME = 256 * 1024 * 1024;
const SCALAR_SIZE = { 1: 1, 2: 4, 3: 8, 4: 4, 5: 8 };

export class StreamError extends Error {}

// Collects chunks of the HTTP body and hands out whole frames, each in a fresh buffer so that
// its arrays are aligned.
export class FrameSplitter {
  constructor() {
    this.chunks = [];
    this.size = 0;
  }
  feed(bytes) {
    if (bytes.length === 0) return;
    this.chunks.push(bytes);
    this.size += bytes.length;
  }
  #peek(n) {
    const out = new Uint8Array(n);
    let off = 0;
    for (const c of this.chunks) {
      const take = Math.min(c.length, n - off);
      out.set(c.subarray(0, take), off);
      off += take;
      if (off === n) break;
    }
    return out;
  }
  #take(n) {
    const out = this.#peek(n);
    let left = n;
    while (left > 0) {
      const c = this.chunks[0];
      if (c.length <= left) {
        this.chunks.shift();
        left -= c.length;
      } else {
        this.chunks[0] = c.subarray(left);
        left = 0;
      }
    }
    this.size -= n;
    return out;
  }
  // The next whole frame (length field included) or null; throws StreamError on a bad length.
  next() {
    if (this.size < 4) return null;
    const head = this.#peek(4);
    const length = new DataView(head.buffer).getUint32(0, true);
    if (length < 4 || length % 4 !== 0 || length > MAX_FRAME) {
      throw new StreamError(`bad frame length ${length}`);
    }
    if (this.size < 4 + length) return null;
    return this.#take(4 + length);
  }
}

class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
  }
  need(n) {
    if (n < 0 || this.pos + n > this.bytes.length) throw new StreamError("truncated frame");
  }
  align(a) {
    const r = this.pos % a;
    if (r) this.skip(a - r);
  }
  skip(n) {
    this.need(n);
    this.pos += n;
  }
  u8() {
    this.need(1);
    return this.bytes[this.pos++];
  }
  u32() {
    this.align(4);
    this.need(4);
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }
  i64() {
    this.align(8);
    this.need(8);
    const v = this.view.getBigInt64(this.pos, true);
    this.pos += 8;
    return v;
  }
  u64() {
    this.align(8);
    this.need(8);
    const v = this.view.getBigUint64(this.pos, true);
    this.pos += 8;
    return v;
  }
  str() {
    const n = this.u32();
    this.need(n);
    const s = textDecoder.decode(this.bytes.subarray(this.pos, this.pos + n));
    this.pos += n;
    this.align(4);
    return s;
  }
}

const textDecoder = new TextDecoder("utf-8", { fatal: false });

function readComponent(r) {
  const name = r.str();
  const type = r.u8();
  r.skip(3);
  const width = r.u32();
  const count = r.u32();
  if (type === ScalarType.Text) {
    const texts = [];
    for (let i = 0; i < count; i++) texts.push(r.str());
    return { name, type, width, count, values: texts };
  }
  const size = SCALAR_SIZE[type];
  if (!size || width === 0) throw new StreamError(`bad component ${name}`);
  const n = count * width;
  r.align(8);
  r.need(n * size);
  const at = r.bytes.byteOffset + r.pos;
  const buf = r.bytes.buffer;
  let values;
  switch (type) {
    case ScalarType.U8: values = new Uint8Array(buf, at, n); break;
    case ScalarType.U32: values = new Uint32Array(buf, at, n); break;
    case ScalarType.I64: values = new BigInt64Array(buf, at, n); break;
    case ScalarType.F32: values = new Float32Array(buf, at, n); break;
    case ScalarType.F64: values = new Float64Array(buf, at, n); break;
  }
  r.pos += n * size;
  r.align(4);
  return { name, type, width, count, values };
}

function readRows(r) {
  const n = r.u32();
  const rows = [];
  for (let i = 0; i < n; i++) {
    r.align(8);
    const path = r.str();
    const isStatic = r.u8() !== 0;
    r.skip(3);
    const times = [];
    const nt = r.u32();
    for (let t = 0; t < nt; t++) {
      const timeline = r.str();
      const kind = r.u8();
      r.skip(3);
      times.push({ timeline, kind, value: r.i64() });
    }
    const components = [];
    const nc = r.u32();
    for (let k = 0; k < nc; k++) components.push(readComponent(r));
    r.align(8);
    rows.push({ path, isStatic, times, components });
  }
  return rows;
}

// Decodes one whole frame. Unknown kinds come back as { kind } and are to be skipped.
export function decodeFrame(bytes) {
  const r = new Reader(bytes);
  const length = r.u32();
  if (length !== bytes.length - 4 || length < 4) throw new StreamError("bad frame length");
  const kind = r.u8();
  r.skip(3);
  switch (kind) {
    case FrameKind.Hello: {
      const version = r.u32();
      const store = r.u8();
      r.skip(3);
      return {
        kind, version, store,
        applicationId: r.str(), recordingId: r.str(), name: r.str(), startTimeNs: r.i64(),
      };
    }
    case FrameKind.Batch:
      return { kind, rows: readRows(r) };
    case FrameKind.Layout: {
      const n = r.u32();
      const messages = [];
      for (let i = 0; i < n; i++) {
        const mkind = r.u8();
        const makeActive = r.u8() !== 0;
        const makeDefault = r.u8() !== 0;
        r.skip(1);
        const storeId = r.str();
        messages.push({ kind: mkind, makeActive, makeDefault, storeId, rows: readRows(r) });
      }
      return { kind, messages };
    }
    case FrameKind.ReplayEnd:
    case FrameKind.Dropped:
      return { kind, count: r.u64() };
    case FrameKind.Heartbeat:
      return { kind };
    case FrameKind.Status: {
      const n = r.u32();
      const streams = [];
      for (let i = 0; i < n; i++) {
        const name = r.str();
        const code = r.u8();
        r.skip(3);
        const state = StreamState[code];
        if (!state) throw new StreamError(`bad stream state ${code}`);
        streams.push({ name, state, code, detail: r.str() });
      }
      return { kind, streams };
    }
    default:
      return { kind };
  }
}

// Canonical text of a decoded frame; the C++ client writes the same (floats as their bits).
function hex(n, digits) {
  return n.toString(16).padStart(digits, "0");
}

function dumpValues(c) {
  switch (c.type) {
    case ScalarType.Text: return c.values.map((s) => JSON.stringify(s)).join(",");
    case ScalarType.U8:
    case ScalarType.U32: return Array.from(c.values).join(",");
    case ScalarType.I64: return Array.from(c.values, (v) => `"${v}"`).join(",");
    case ScalarType.F32: {
      const bits = new Uint32Array(c.values.buffer, c.values.byteOffset, c.values.length);
      return Array.from(bits, (b) => `"${hex(b, 8)}"`).join(",");
    }
    case ScalarType.F64: {
      const bits = new BigUint64Array(c.values.buffer, c.values.byteOffset, c.values.length);
      return Array.from(bits, (b) => `"${hex(b, 16)}"`).join(",");
    }
  }
  return "";
}

function dumpRows(rows) {
  return rows.map((row) => {
    const times = row.times
      .map((t) => `{"timeline":${JSON.stringify(t.timeline)},"kind":${t.kind},"value":"${t.value}"}`)
      .join(",");
    const comps = row.components
      .map((c) => `{"name":${JSON.stringify(c.name)},"type":${c.type},"width":${c.width},"values":[${dumpValues(c)}]}`)
      .join(",");
    return `{"path":${JSON.stringify(row.path)},"static":${row.isStatic},"times":[${times}],"components":[${comps}]}`;
  }).join(",");
}

export function dumpFrame(f) {
  switch (f.kind) {
    case FrameKind.Hello:
      return `{"kind":"hello","version":${f.version},"store":${f.store},"application_id":${JSON.stringify(f.applicationId)},"recording_id":${JSON.stringify(f.recordingId)},"name":${JSON.stringify(f.name)},"start_time_ns":"${f.startTimeNs}"}`;
    case FrameKind.Batch:
      return `{"kind":"batch","rows":[${dumpRows(f.rows)}]}`;
    case FrameKind.Layout:
      return `{"kind":"layout","messages":[${f.messages.map((m) => `{"kind":${m.kind},"store_id":${JSON.stringify(m.storeId)},"make_active":${m.makeActive},"make_default":${m.makeDefault},"rows":[${dumpRows(m.rows)}]}`).join(",")}]}`;
    case FrameKind.ReplayEnd:
      return `{"kind":"replay_end","rows":${f.count}}`;
    case FrameKind.Dropped:
      return `{"kind":"dropped","rows":${f.count}}`;
    case FrameKind.Heartbeat:
      return `{"kind":"heartbeat"}`;
    case FrameKind.Status:
      return `{"kind":"status","streams":[${f.streams.map((s) => `{"name":${JSON.stringify(s.name)},"state":${s.code},"detail":${JSON.stringify(s.detail)}}`).join(",")}]}`;
  }
  return `{"kind":"unknown","code":${f.kind}}`;
}
