/*
 * Runs the export against an in-memory device whose GET and SET are lambdas over one `FakeRing`. A
 * SET records the window asked for, and the chunk GET after it answers the latest recorded window,
 * bent by whichever knob the test turned. The helpers above it build the bytes a device would
 * send: compact sequences, little-endian numbers and 34-byte records. The tests then compare the
 * requested windows, the statistics, the events and some log lines.
 */
#include "sdk/telemetry/device_source/ring_export.hpp"

#include <gtest/gtest.h>

#include <array>

#include "client/testing/log_capture.hpp"
#include "core/telemetry/sub_record.hpp"

namespace ovix::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A compact byte sequence: its length as a variable-length integer, then the bytes.
Bytes sequence(const Bytes& bytes) {
  // Seven bits go into each length byte, lowest first, with 0x80 set while more follow. A full
  // chunk reply of 11 + 1020 = 1031 bytes gets the length 0x87 0x08.
  Bytes out;
  std::uint64_t n = bytes.size();
  // The body runs at least once, so an empty sequence still has its length byte, 0x00.
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(b);
  } while (n != 0);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Lowest byte first: 2040 (0x7F8) becomes F8 07 00 00.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One ring record: an important (or not) one-record event 0xFF01 of `node`.
Bytes ring_record(std::uint8_t node, bool important = true, std::uint16_t marker = 24) {
  core::SubRecord r;
  // Depends on the node, so that a test can tell records apart by time as well: node 1 gives 5001.
  r.ts_ms = 5000 + node;
  r.node_id = node;
  r.active_min = 9;
  r.event_id = 0xFF01;
  r.flags = important ? 0x08 : 0x00;
  const auto bytes = core::sub_record_to_bytes(r);
  // The marker goes between byte eight and the rest, the reverse of what the export undoes. The
  // default 24 is written as 0x18 0x00.
  Bytes out(bytes.begin(), bytes.begin() + 8);
  out.push_back(static_cast<std::uint8_t>(marker));
  out.push_back(static_cast<std::uint8_t>(marker >> 8));
  out.insert(out.end(), bytes.begin() + 8, bytes.end());
  return out;
}

Bytes ring_of(std::size_t records) {
  Bytes ring;
  // The index becomes the node id in one byte, so ids would repeat from 256 records on; the
  // largest ring here has 61.
  for (std::size_t i = 0; i < records; ++i) {
    const Bytes r = ring_record(static_cast<std::uint8_t>(i));
    ring.insert(ring.end(), r.begin(), r.end());
  }
  return ring;
}

// A device's three ring resources, with its misbehaviours as knobs.
struct FakeRing {
  std::uint32_t sid = 7;
  Bytes ring;
  // Lets the head disagree with `ring`, for sizes that need no real data behind them. A window
  // asked for beyond `ring` could not be served.
  std::optional<std::uint32_t> byte_count;  ///< announced instead of the ring's size
  std::size_t head_size = kRingHeadSize;
  int foreign_echoes = 0;      ///< next replies echo another window
  int invalidated = 0;         ///< next replies are 0xFE
  std::optional<Bytes> reply;  ///< every chunk reply instead of the data
  bool plain = false;          ///< data as 0x00 and the bytes, no echo
  // Bytes cut from the end of the data while the echo still names the full length.
  std::size_t short_by = 0;
  std::optional<SdkError> head_error;
  // Called before the reply is built, so inside an exchange whose request was already sent.
  std::function<void()> on_chunk;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> requests;
  std::uint32_t heads = 0;

  // Both lambdas hold `this`: the device must stay in place while the access or a copy of it is
  // used, and knobs turned after this call still take effect.
  RingAccess access() {
    RingAccess a;
    a.get = [this](std::string_view path) -> Result<Bytes, SdkError> {
      if (path == "telemetry/capability") return Bytes{0x01};
      if (path == "telemetry/head") {
        // Counted before a head error is returned, so failed reads count too.
        ++heads;
        if (head_error) return fail(*head_error);
        Bytes head;
        put32(head, sid);
        put32(head, byte_count.value_or(static_cast<std::uint32_t>(ring.size())));
        // The session id and the byte count take eight bytes; 0xAA fills the remainder, twelve
        // bytes in a head of the regular size.
        head.resize(head_size, 0xAA);
        return sequence(head);
      }
      // Paths other than the capability and the head end up here, as the chunk.
      if (on_chunk) on_chunk();
      // Comes before the other knobs and before `requests` is read, so a fixed reply overrides
      // them all.
      if (reply) return sequence(*reply);
      // Needs an earlier SET: with no request recorded, `back()` would have nothing to refer to.
      const auto [offset, length] = requests.back();
      // Used up one per reply, and ahead of the foreign echoes, which are not counted down
      // meanwhile.
      if (invalidated > 0) {
        --invalidated;
        return sequence({0xFE});
      }
      const Bytes data(ring.begin() + offset,
                       ring.begin() + offset + length - static_cast<long>(short_by));
      Bytes out;
      if (plain) {
        out.push_back(0x00);
      } else {
        out.push_back(0x01);
        put32(out, sid);
        // Only the echoed offset is wrong, by one record; session, length and data are those of
        // the window asked for. The echo alone has to reveal the mismatch.
        put32(out, foreign_echoes > 0 ? offset + 34 : offset);
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        if (foreign_echoes > 0) --foreign_echoes;
      }
      out.insert(out.end(), data.begin(), data.end());
      return sequence(out);
    };
    a.set = [this](std::string_view path,
                   std::span<const std::uint8_t> p) -> Result<void, SdkError> {
      EXPECT_EQ(path, "telemetry/chunk_req");
      // Session id and offset take four bytes each, the length two.
      EXPECT_EQ(p.size(), 10u);
      // The request must carry the session id that the head announced.
      EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24, static_cast<int>(sid));
      const std::uint32_t offset =
          p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
      requests.emplace_back(offset, static_cast<std::uint16_t>(p[8] | p[9] << 8));
      return {};
    };
    return a;
  }
};

// Shared by the tests that do not cancel. It is passed by reference and must stay false, so a test
// that cancels uses a flag of its own.
std::atomic<bool> not_cancelled{false};

TEST(RingExport, TheRingIsReadInWindowsOfThirtyRecords) {
  struct Case {
    std::size_t records;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> windows;
  };
  // 61 records are 2074 bytes: two windows of 1020 and one of 34. 60 records end exactly on a
  // window's edge and must not cause an empty third request.
  const Case cases[] = {
      {61, {{0, 1020}, {1020, 1020}, {2040, 34}}},  // 2074 bytes
      {60, {{0, 1020}, {1020, 1020}}},              // 2040 bytes
      {1, {{0, 34}}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    FakeRing device;
    device.ring = ring_of(c.records);
    std::size_t reported = 0;
    const ExportOutcome outcome = run_device_telemetry_export(
        device.access(), not_cancelled, true, true, [&](const ReassembledEvent& e) {
          EXPECT_EQ(e.event_id, 0xFF01);
          EXPECT_TRUE(e.important);
          // True for the first, third and so on. Of 61 events 31 count as reported, which is (61 +
          // 1) / 2.
          return ++reported % 2 == 1;  // every other one reported
        });
    EXPECT_EQ(device.requests, c.windows);
    const auto* done = std::get_if<ExportDone>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->stats.byte_count, c.records * 34);
    EXPECT_EQ(done->stats.frames, c.records);
    EXPECT_EQ(done->stats.events, c.records);
    EXPECT_EQ(done->stats.reported, (c.records + 1) / 2);
    EXPECT_EQ(done->stats.round_trips, c.windows.size());
    EXPECT_EQ(done->stats.malformed_frames, 0u);
    // The callback saw every event, including those it answered with false.
    EXPECT_EQ(reported, c.records);
  }
}

TEST(RingExport, RecordsWithAnotherMarkerOrWithoutTheImportantFlagAreCountedApart) {
  FakeRing device;
  // Four records: the second has marker 23, the third lacks the important flag. That leaves 3
  // frames, 1 malformed and, of the 3, 2 events.
  for (const Bytes& r :
       {ring_record(1), ring_record(2, true, 23), ring_record(3, false), ring_record(4)}) {
    device.ring.insert(device.ring.end(), r.begin(), r.end());
  }
  auto exported = export_device_telemetry(device.access(), not_cancelled);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->stats.frames, 3u);
  EXPECT_EQ(exported->stats.malformed_frames, 1u);
  EXPECT_EQ(exported->stats.unimportant_frames, 1u);
  ASSERT_EQ(exported->events.size(), 2u);
  EXPECT_EQ(exported->events[0].node_id, 1);
  EXPECT_EQ(exported->events[0].ts_ms, 5001u);
  EXPECT_EQ(exported->events[0].active_min, 9u);
  EXPECT_EQ(exported->events[1].node_id, 4);
}

TEST(RingExport, TheDevicesAnswersAndTheirOutcomes) {
  using Kind = ExportError::Kind;
  struct Case {
    const char* name;
    std::function<void(FakeRing&)> knob;
    std::optional<Kind> error;  ///< none: done
    // Chunk exchanges, whatever their answer; reading the head is not counted, so cases that fail
    // at the head expect 0.
    std::uint32_t round_trips;
    std::uint32_t snapshot_retries;
  };
  // Five resends are allowed, so four foreign echoes end in the fifth exchange and the sixth
  // foreign one gives Busy. Three restarts are allowed as well: a fourth invalidation fails, and
  // is itself counted, hence 4 retries.
  const Case cases[] = {
      {"four foreign echoes, then the window", [](FakeRing& d) { d.foreign_echoes = 4; },
       std::nullopt, 5, 0},
      {"six foreign echoes", [](FakeRing& d) { d.foreign_echoes = 6; }, Kind::Busy, 6, 0},
      {"invalidated three times", [](FakeRing& d) { d.invalidated = 3; }, std::nullopt, 4, 3},
      {"invalidated four times", [](FakeRing& d) { d.invalidated = 4; },
       Kind::SnapshotRetryExhausted, 4, 4},
      {"plain data", [](FakeRing& d) { d.plain = true; }, std::nullopt, 1, 0},
      {"0xFD", [](FakeRing& d) { d.reply = Bytes{0xFD}; }, Kind::OffsetOutOfRange, 1, 0},
      {"0xFF", [](FakeRing& d) { d.reply = Bytes{0xFF}; }, Kind::DeviceError, 1, 0},
      {"0x01 alone", [](FakeRing& d) { d.reply = Bytes{0x01}; }, Kind::Malformed, 1, 0},
      {"empty reply", [](FakeRing& d) { d.reply = Bytes{}; }, Kind::Malformed, 1, 0},
      {"five bytes",
       [](FakeRing& d) {
         // Status and session id without offset and length: five of the eleven bytes that an echo
         // header takes.
         d.reply = Bytes{0x01, 7, 0, 0, 0};
       },
       Kind::Malformed, 1, 0},
      {"unknown status", [](FakeRing& d) { d.reply = Bytes{0x42}; }, Kind::Malformed, 1, 0},
      {"short data", [](FakeRing& d) { d.short_by = 1; }, Kind::Malformed, 1, 0},
      {"head of 19 bytes", [](FakeRing& d) { d.head_size = 19; }, Kind::Malformed, 0, 0},
      {"head of 21 bytes", [](FakeRing& d) { d.head_size = 21; }, Kind::Malformed, 0, 0},
      {"a ring above 16 MiB", [](FakeRing& d) { d.byte_count = kRingMaxBytes + 34; },
       Kind::Malformed, 0, 0},
      {"a failed head", [](FakeRing& d) { d.head_error = SdkError::internal("gone"); }, Kind::Sdk,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::testing::LogCapture logs;
    FakeRing device;
    // 68 bytes fit in one window, so each further round trip comes from a resend or a restart.
    device.ring = ring_of(2);
    c.knob(device);
    auto exported = export_device_telemetry(device.access(), not_cancelled);
    if (c.error) {
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error().error.kind, *c.error) << exported.error().error.message();
      EXPECT_EQ(exported.error().stats.round_trips, c.round_trips);
      EXPECT_EQ(exported.error().stats.snapshot_retries, c.snapshot_retries);
      // Bytes that were read before a failure are not turned into frames.
      EXPECT_EQ(exported.error().stats.frames, 0u);
    } else {
      ASSERT_TRUE(exported) << exported.error().error.message();
      EXPECT_EQ(exported->stats.round_trips, c.round_trips);
      EXPECT_EQ(exported->stats.snapshot_retries, c.snapshot_retries);
      EXPECT_EQ(exported->events.size(), 2u);
    }
    if (std::string(c.name) == "four foreign echoes, then the window") {
      for (int i = 1; i <= 4; ++i) {
        EXPECT_TRUE(
            logs.has("[telemetry] chunk 答 offset 34 而不是 0, 重发 (" + std::to_string(i) + "/5)"))
            << logs.all();
      }
    }
    if (std::string(c.name) == "invalidated three times") {
      // One head for the first try and one for each of the three restarts.
      EXPECT_EQ(device.heads, 4u);
    }
  }
  const ExportError wrapped{ExportError::Kind::Sdk, SdkError::internal("gone")};
  EXPECT_EQ(wrapped.message(), "sdk: " + SdkError::internal("gone").message());
  EXPECT_EQ(wrapped.debug(), "Sdk(" + SdkError::internal("gone").debug() + ")");
}

TEST(RingExport, EmptyAndPartRecordRingsExchangeNothing) {
  client::testing::LogCapture logs;
  FakeRing device;
  // One byte less than a record, with no data behind it: the export has to finish without a
  // request, and not fail.
  device.byte_count = 33;
  auto exported = export_device_telemetry(device.access(), not_cancelled);
  ASSERT_TRUE(exported);
  EXPECT_TRUE(device.requests.empty());
  // The announced 33 is kept although nothing was read. The elapsed time varies, so it is taken
  // from the result itself.
  EXPECT_EQ(exported->stats, (ExportStats{33, 0, 0, 0, 0, 0, 0, 0, exported->stats.elapsed_ms}));
  EXPECT_TRUE(logs.has("[telemetry] ring byte_count=33 不是 34 的倍数, 尾部半条记录不读"))
      << logs.all();
}

TEST(RingExport, CancellationIsSeenBeforeTheHeadAndBeforeEachWindow) {
  {
    // Set before the call, so not even the head may be asked for.
    std::atomic<bool> cancelled{true};
    FakeRing device;
    device.ring = ring_of(2);
    auto exported = export_device_telemetry(device.access(), cancelled);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().error.kind, ExportError::Kind::Cancelled);
    EXPECT_EQ(device.heads, 0u);
  }
  std::atomic<bool> cancelled{false};
  FakeRing device;
  device.ring = ring_of(61);
  // The ring needs three windows. The first reply is still delivered after the flag is set, and
  // the second window must not be requested.
  device.on_chunk = [&] { cancelled = true; };  // set in the middle of the first exchange
  auto exported = export_device_telemetry(device.access(), cancelled);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().error.kind, ExportError::Kind::Cancelled);
  EXPECT_EQ(exported.error().error.message(), "export cancelled");
  EXPECT_EQ(exported.error().stats.round_trips, 1u);  // the exchange under way was finished
  // The head had been read by then, so the failure still carries the ring's size.
  EXPECT_EQ(exported.error().stats.byte_count, 2074u);
}

TEST(RingExport, SkippedWithoutTelemetryUploadOrCapability) {
  FakeRing device;
  auto never = [](const ReassembledEvent&) { return true; };
  auto skip = [&](const RingAccess& a, bool initialized, bool upload) {
    const ExportOutcome o =
        run_device_telemetry_export(a, not_cancelled, initialized, upload, never);
    // `std::get` throws when the export was not skipped, which fails the test.
    return std::get<ExportSkipped>(o).reason;
  };
  EXPECT_EQ(skip(device.access(), false, true), ExportSkipReason::TelemetryNotInitialized);
  EXPECT_EQ(skip(device.access(), true, false), ExportSkipReason::UploadDisabled);
  RingAccess none = device.access();
  none.get = [](std::string_view) -> Result<Bytes, SdkError> {
    return fail(SdkError::internal("no such path"));
  };
  EXPECT_EQ(skip(none, true, true), ExportSkipReason::NoCapability);
  RingAccess garbled = device.access();
  garbled.get = [](std::string_view) -> Result<Bytes, SdkError> {
    // Each byte has the continuation bit set, so the number never ends; a u32 takes at most five
    // such bytes.
    return Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  };
  EXPECT_EQ(skip(garbled, true, true), ExportSkipReason::NoCapability);
  EXPECT_EQ(device.heads, 0u);
  EXPECT_EQ(skip_reason_text(ExportSkipReason::NoCapability), "设备无埋点能力");
}

}  // namespace
}  // namespace ovix::sdk
