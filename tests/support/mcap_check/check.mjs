// Reads every MCAP file the tests left in a folder with the published MCAP readers and
// compares what they give with the sidecar of inputs beside each file.
//
//   node check.mjs <folder>
//
// For each <name>.mcap, <name>.json holds {"partial": bool, "messages": [{channel, sequence,
// log_time, publish_time, data (hex)}]} in write order. Every file is read front to back by
// McapStreamReader with CRC checks; a complete file is also opened by McapIndexedReader
// (statistics, chunk and message indexes, readMessages in log-time order) and its data
// section and summary CRCs are computed here. A partial file is read as a stream only.
import { open, readdir, readFile } from "node:fs/promises";
import path from "node:path";

import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { FileHandleReadable } from "@mcap/nodejs";
import { loadDecompressHandlers } from "@mcap/support";

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const hex = (bytes) => Buffer.from(bytes).toString("hex");

function describe(m) {
  return `channel ${m.channel} sequence ${m.sequence} log ${m.log_time} publish ${m.publish_time} data ${m.data}`;
}

function fromRecord(r) {
  return describe({
    channel: r.channelId,
    sequence: r.sequence,
    log_time: r.logTime.toString(),
    publish_time: r.publishTime.toString(),
    data: hex(r.data),
  });
}

function compareMessages(what, got, expected) {
  if (got.length !== expected.length) {
    throw new Error(`${what}: ${got.length} messages, expected ${expected.length}`);
  }
  for (let i = 0; i < got.length; i++) {
    const want = describe(expected[i]);
    if (got[i] !== want) throw new Error(`${what}: message ${i} is ${got[i]}, expected ${want}`);
  }
}

function byLogTime(messages) {
  return messages
    .map((m, i) => ({ m, i }))
    .sort((a, b) => {
      const x = BigInt(a.m.log_time);
      const y = BigInt(b.m.log_time);
      return x < y ? -1 : x > y ? 1 : a.i - b.i;
    })
    .map(({ m }) => m);
}

function checkFileCrcs(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const footer = bytes.length - 8 - 29;
  if (view.getUint8(footer) !== 0x02) throw new Error("no footer before the closing magic");
  const summaryStart = Number(view.getBigUint64(footer + 9, true));
  const summaryCrc = view.getUint32(footer + 25, true);
  const computedSummary = crc32(bytes.subarray(summaryStart, footer + 25));
  if (summaryCrc !== computedSummary) {
    throw new Error(`summary CRC ${summaryCrc.toString(16)}, computed ${computedSummary.toString(16)}`);
  }
  const dataEnd = summaryStart - 13;
  if (view.getUint8(dataEnd) !== 0x0f) throw new Error("no DataEnd record before the summary");
  const dataCrc = view.getUint32(dataEnd + 9, true);
  const computedData = crc32(bytes.subarray(0, dataEnd));
  if (dataCrc !== computedData) {
    throw new Error(`data section CRC ${dataCrc.toString(16)}, computed ${computedData.toString(16)}`);
  }
}

async function checkOne(file, sidecar, decompressHandlers) {
  const bytes = new Uint8Array(await readFile(file));
  const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  stream.append(bytes);
  const streamed = [];
  for (let record; (record = stream.nextRecord()); ) {
    if (record.type === "Message") streamed.push(fromRecord(record));
  }
  compareMessages("stream read", streamed, sidecar.messages);
  if (sidecar.partial) return;
  if (!stream.done()) throw new Error("stream read did not reach the closing magic");

  checkFileCrcs(bytes);
  const handle = await open(file, "r");
  try {
    const reader = await McapIndexedReader.Initialize({
      readable: new FileHandleReadable(handle),
      decompressHandlers,
    });
    const stats = reader.statistics;
    if (!stats) throw new Error("no statistics");
    if (stats.messageCount !== BigInt(sidecar.messages.length)) {
      throw new Error(`statistics count ${stats.messageCount} messages, expected ${sidecar.messages.length}`);
    }
    const perChannel = new Map();
    for (const m of sidecar.messages) perChannel.set(m.channel, (perChannel.get(m.channel) ?? 0n) + 1n);
    if (stats.channelMessageCounts.size !== perChannel.size) {
      throw new Error("statistics name other channels than the messages");
    }
    for (const [channel, count] of perChannel) {
      if (stats.channelMessageCounts.get(channel) !== count) {
        throw new Error(`statistics count ${stats.channelMessageCounts.get(channel)} on channel ${channel}, expected ${count}`);
      }
    }
    if (stats.chunkCount !== reader.chunkIndexes.length) {
      throw new Error(`statistics count ${stats.chunkCount} chunks, the index ${reader.chunkIndexes.length}`);
    }
    if (stats.metadataCount !== reader.metadataIndexes.length) {
      throw new Error(`statistics count ${stats.metadataCount} metadata records, the index ${reader.metadataIndexes.length}`);
    }
    const indexed = [];
    for await (const m of reader.readMessages({ validateCrcs: true })) indexed.push(fromRecord(m));
    compareMessages("indexed read", indexed, byLogTime(sidecar.messages));
    for await (const _ of reader.readMetadata()) {
      // Each metadata index must lead to a readable record.
    }
  } finally {
    await handle.close();
  }
}

async function main() {
  const dir = process.argv[2];
  if (!dir) throw new Error("usage: node check.mjs <folder>");
  const names = (await readdir(dir)).sort();
  const files = names.filter((n) => n.endsWith(".mcap"));
  const sidecars = new Set(names.filter((n) => n.endsWith(".json")));
  if (files.length === 0) throw new Error(`no MCAP files in ${dir}`);
  const decompressHandlers = await loadDecompressHandlers();
  let failures = 0;
  for (const name of files) {
    const base = name.slice(0, -".mcap".length);
    try {
      if (!sidecars.delete(`${base}.json`)) throw new Error("no sidecar");
      const sidecar = JSON.parse(await readFile(path.join(dir, `${base}.json`), "utf8"));
      await checkOne(path.join(dir, name), sidecar, decompressHandlers);
      console.log(`ok ${name}${sidecar.partial ? " (partial: stream read only)" : ""}`);
    } catch (error) {
      failures++;
      console.log(`FAILED ${name}: ${error.message}`);
    }
  }
  for (const orphan of sidecars) {
    failures++;
    console.log(`FAILED ${orphan}: no MCAP file`);
  }
  console.log(`${files.length - Math.min(failures, files.length)} of ${files.length} files passed`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((error) => {
  console.log(`FAILED: ${error.message}`);
  process.exit(1);
});
