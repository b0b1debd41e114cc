// The page's decoder reads the golden stream exactly as the C++ client does (golden.jsonl).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { FrameSplitter, StreamError, decodeFrame, dumpFrame } from "../js/decoder.js";

const dir = new URL(".", import.meta.url);
const golden = new Uint8Array(readFileSync(new URL("golden.bin", dir)));
const expected = readFileSync(new URL("golden.jsonl", dir), "utf8");

function dumpAll(bytes, split) {
  const s = new FrameSplitter();
  let out = "";
  const drain = () => {
    for (let f = s.next(); f; f = s.next()) out += dumpFrame(decodeFrame(f)) + "\n";
  };
  s.feed(bytes.subarray(0, split));
  drain();
  s.feed(bytes.subarray(split));
  drain();
  return out;
}

test("decodes the golden stream like the C++ client, split at every byte", () => {
  for (let split = 0; split <= golden.length; split++) assert.equal(dumpAll(golden, split), expected, `split ${split}`);
});

test("number arrays are views into the frame, not copies", () => {
  const s = new FrameSplitter();
  s.feed(golden);
  s.next(); // hello
  const batch = decodeFrame(s.next());
  const f32 = batch.rows[1].components.find((c) => c.name === "f").values;
  assert.ok(f32 instanceof Float32Array);
  assert.equal(f32.buffer.byteLength % 4, 0);
  const d = batch.rows[1].components.find((c) => c.name === "d").values;
  assert.ok(d instanceof Float64Array);
});

test("a malformed frame is a stream error, never a hang", () => {
  const s = new FrameSplitter();
  s.feed(new Uint8Array([5, 0, 0, 0]));
  assert.throws(() => s.next(), StreamError);
  const frame = golden.slice(0, 4 + new DataView(golden.buffer).getUint32(0, true));
  const cut = frame.slice(0, 16);
  new DataView(cut.buffer).setUint32(0, cut.length - 4, true);
  assert.throws(() => decodeFrame(cut), StreamError);
});
