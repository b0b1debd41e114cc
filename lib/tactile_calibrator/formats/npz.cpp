/*
 * Reads and writes ZIP archives of .npy members. `Reader::open` first walks the raw bytes with
 * `check_structure`, then opens them with libzip and refuses duplicate or encrypted members; the
 * open archive lives in `Impl` and serves the later lookups. Both byte getters share
 * `read_member`, which inflates one member under a size limit and, for the npy variant, compares
 * the header with the declared size before reading the data. `Writer` collects members with `add`,
 * and `finish` lays them out uncompressed without libzip. Callers pass names without the `.npy`
 * suffix, which is added here on both sides.
 */
#include "tactile_calibrator/formats/npz.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "base/crash.hpp"

namespace ovix::tactile::npz {
namespace {

// Returns a copy, so the text remains usable after the caller has released `error` with
// `zip_error_fini`.
std::string zip_error_text(zip_error_t* error) {
  const char* s = zip_error_strerror(error);
  return s ? s : "unknown ZIP error";
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Little-endian fields at offsets the caller has bounded.
std::uint64_t get(std::span<const std::uint8_t> b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Signatures as `get` reads them, low byte first: 0x04034b50 is stored as 50 4b 03 04, the letters
// PK followed by 3 and 4.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// Sizes of the fixed parts alone; names, extra fields and comments follow them and are added where
// a header's end is computed.
constexpr std::uint64_t kLocalBytes = 30, kCentralBytes = 46, kEndBytes = 22;
constexpr std::uint64_t kEnd64Bytes = 56, kEnd64LocatorBytes = 20;
constexpr std::uint64_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kDataDescriptorFlag = 1 << 3;
constexpr std::uint16_t kStored = 0;

std::string inconsistent(std::string_view what) {
  return fmt::format("archive is inconsistent: {}", what);
}

// Replaces each field of the value 0xFFFFFFFF, in the order given, by the next 8 bytes of the
// ZIP64 extra field (id 1) of `extra`, as the ZIP format orders them.
Result<void, std::string> resolve_zip64(std::span<const std::uint8_t> extra,
                                        std::initializer_list<std::uint64_t*> fields,
                                        std::string_view where) {
  std::span<const std::uint8_t> record;
  for (std::uint64_t at = 0; at + 4 <= extra.size();) {
    const std::uint64_t id = get(extra, at, 2), length = get(extra, at + 2, 2);
    // `at + 4 <= extra.size()` holds here, so the subtraction can't wrap. One to three leftover
    // bytes, too few for another id and length, end the loop without an error.
    if (length > extra.size() - at - 4) {
      return fail(inconsistent(fmt::format("{}: an extra field runs past its header", where)));
    }
    if (id == 1) record = extra.subspan(at + 4, length);
    at += 4 + length;
  }
  std::uint64_t at = 0;
  for (std::uint64_t* field : fields) {
    // A field below the marker takes nothing from the record. With size = 0xFFFFFFFF and packed =
    // 100, size gets bytes 0 to 7 and packed keeps its 100, so the order of `fields` decides which
    // value goes where.
    if (*field != 0xFFFFFFFF) continue;
    // An absent record is an empty span, so it fails here as soon as one field holds the marker.
    if (at + 8 > record.size()) {
      return fail(
          inconsistent(fmt::format("{}: a size of 0xFFFFFFFF without its ZIP64 record", where)));
    }
    *field = get(record, at, 8);
    at += 8;
  }
  return {};
}

// The archive's structure, walked before the ZIP reader sees it: the end record, the central
// directory and each member's local header, whose sizes must agree with its central header
// and whose data must lie inside the archive before the central directory. Every count and
// offset is checked against the archive's length before it is used.
Result<void, std::string> check_structure(std::span<const std::uint8_t> b) {
  if (b.size() < kEndBytes) return fail(std::string("not a zip archive"));
  // The end record is searched backwards from the last place it fits, because a comment of up to
  // 65535 bytes may follow it. A signature counts only if the comment length beside it stays
  // inside the archive; otherwise the scan moves on, down to `lowest`.
  std::uint64_t end = b.size() - kEndBytes;
  const std::uint64_t lowest = end > kMaxComment ? end - kMaxComment : 0;
  while (get(b, end, 4) != kEndSig || end + kEndBytes + get(b, end + 20, 2) > b.size()) {
    if (end == lowest) return fail(std::string("not a zip archive"));
    --end;
  }
  std::uint64_t entries = get(b, end + 10, 2);
  std::uint64_t dir_size = get(b, end + 12, 4);
  std::uint64_t dir_offset = get(b, end + 16, 4);
  std::uint64_t dir_limit = end;  // the central directory ends before the end records
  // A ZIP64 locator, if present, sits directly before the end record and holds the offset of the
  // larger end record, whose 64-bit values then replace the three read above.
  if (end >= kEnd64LocatorBytes && get(b, end - kEnd64LocatorBytes, 4) == kEnd64LocatorSig) {
    const std::uint64_t at = get(b, end - kEnd64LocatorBytes + 8, 8);
    // The first comparison keeps the second one's subtraction from wrapping, and together they
    // place the whole 56-byte record before the locator, so the reads below stay in range.
    if (at > end - kEnd64LocatorBytes || end - kEnd64LocatorBytes - at < kEnd64Bytes ||
        get(b, at, 4) != kEnd64Sig) {
      return fail(inconsistent("the ZIP64 end record lies outside the archive"));
    }
    entries = get(b, at + 32, 8);
    dir_size = get(b, at + 40, 8);
    dir_offset = get(b, at + 48, 8);
    dir_limit = at;
  }
  // Written as a subtraction because `dir_offset + dir_size` could wrap for 64-bit values from the
  // ZIP64 record; after this test the sum is at most `dir_limit`.
  if (dir_offset > dir_limit || dir_size > dir_limit - dir_offset) {
    return fail(inconsistent(fmt::format(
        "the central directory of {} bytes at offset {} lies outside the archive's {} bytes",
        dir_size, dir_offset, b.size())));
  }
  // Each entry takes at least 46 bytes, so a 100-byte directory can hold at most 2. This bounds
  // the loop by the archive's real size instead of a declared count.
  if (entries > dir_size / kCentralBytes) {
    return fail(inconsistent(fmt::format(
        "the end record declares {} members, the central directory of {} bytes holds fewer",
        entries, dir_size)));
  }
  const std::uint64_t dir_end = dir_offset + dir_size;
  std::uint64_t at = dir_offset;
  for (std::uint64_t i = 0; i < entries; ++i) {
    // `at` never passes `dir_end`, since `header_end` is checked before it becomes the next `at`;
    // the subtraction therefore can't wrap.
    if (dir_end - at < kCentralBytes || get(b, at, 4) != kCentralSig) {
      return fail(inconsistent(fmt::format("central header {} has no signature", i)));
    }
    const std::uint64_t name_len = get(b, at + 28, 2), extra_len = get(b, at + 30, 2);
    const std::uint64_t header_end = at + kCentralBytes + name_len + extra_len + get(b, at + 32, 2);
    if (header_end > dir_end) {
      return fail(inconsistent(fmt::format("central header {} runs past the directory", i)));
    }
    const std::string name(reinterpret_cast<const char*>(b.data() + at + kCentralBytes),
                           static_cast<std::size_t>(name_len));
    const std::string where = fmt::format("member {}", name);
    const std::uint64_t flags = get(b, at + 8, 2), method = get(b, at + 10, 2);
    const std::uint64_t crc = get(b, at + 16, 4);
    std::uint64_t packed = get(b, at + 20, 4), size = get(b, at + 24, 4);
    std::uint64_t local = get(b, at + 42, 4);
    // Size comes before packed size, then the local offset: the order in which the ZIP64 record
    // stores them. Swapping the pointers would swap the values without an error.
    if (auto r = resolve_zip64(b.subspan(at + kCentralBytes + name_len, extra_len),
                               {&size, &packed, &local}, where + " (central header)");
        !r) {
      return fail(std::move(r.error()));
    }
    // Moves on to the next central header now; the rest of the loop body deals with the local
    // header only.
    at = header_end;

    // `local` may be any 64-bit value after `resolve_zip64`, so it is compared with `dir_offset`
    // before being subtracted from it.
    if (local > dir_offset || dir_offset - local < kLocalBytes || get(b, local, 4) != kLocalSig) {
      return fail(inconsistent(fmt::format("{}: no local header at offset {}", where, local)));
    }
    const std::uint64_t local_name_len = get(b, local + 26, 2);
    const std::uint64_t local_extra_len = get(b, local + 28, 2);
    const std::uint64_t data = local + kLocalBytes + local_name_len + local_extra_len;
    if (data > dir_offset) {
      return fail(inconsistent(fmt::format("{}: its local header runs past its data", where)));
    }
    // Readers may take the name and method from either header, so both copies must agree. The
    // extra fields may differ, which is why the data offset is computed from the local lengths.
    if (std::string_view(reinterpret_cast<const char*>(b.data() + local + kLocalBytes),
                         static_cast<std::size_t>(local_name_len)) != name ||
        get(b, local + 8, 2) != method) {
      return fail(
          inconsistent(fmt::format("{}: its local header names another member or method", where)));
    }
    if (packed > dir_offset - data) {
      return fail(inconsistent(
          fmt::format("{}: its {} compressed bytes at offset {} run past the central directory",
                      where, packed, data)));
    }
    // With this flag the ZIP format lets the local header leave out the sizes and CRC and put them
    // after the data, so there is nothing to compare.
    if (!(flags & kDataDescriptorFlag)) {
      std::uint64_t local_packed = get(b, local + 18, 4), local_size = get(b, local + 22, 4);
      if (auto r = resolve_zip64(b.subspan(local + kLocalBytes + local_name_len, local_extra_len),
                                 {&local_size, &local_packed}, where + " (local header)");
          !r) {
        return fail(std::move(r.error()));
      }
      if (local_size != size || local_packed != packed || get(b, local + 14, 4) != crc) {
        return fail(inconsistent(fmt::format(
            "{}: its local header declares {} bytes ({} compressed), its central header {} ({} "
            "compressed)",
            where, local_size, local_packed, size, packed)));
      }
    }
    // Stored data are not compressed, so the two sizes must be equal.
    if (method == kStored && packed != size) {
      return fail(
          inconsistent(fmt::format("{}: stored in {} bytes, it declares {}", where, packed, size)));
    }
  }
  return {};
}

}  // namespace

// Owns the libzip handle. `zip_discard` closes it without writing anything back.
struct Reader::Impl {
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, after `Impl` is complete, because `unique_ptr` needs the full type to delete it.
// A moved-from Reader holds a null `impl_` and must not be queried.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// The archive is read in place, so `bytes` must stay alive and unchanged for as long as the Reader
// is used.
Result<Reader, std::string> Reader::open(std::span<const std::uint8_t> bytes) {
  if (auto structure = check_structure(bytes); !structure)
    return fail(std::move(structure.error()));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which remains the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // libzip takes over the source only when the open succeeds; on failure it must be freed here.
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  // From here on `impl` owns the archive, so the early returns below close it.
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;

  const zip_int64_t n = zip_get_num_entries(archive, 0);
  // Members are looked up by name, so with two equal names the result would depend on which one
  // libzip finds. Raw names are compared, as in the later lookups.
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME)) {
      return fail(fmt::format("member {}: {}", i, zip_strerror(archive)));
    }
    if (!names.insert(st.name).second) return fail(fmt::format("duplicate member {}", st.name));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail(fmt::format("encrypted member {}", st.name));
    }
  }
  return Reader(std::move(impl));
}

bool Reader::contains(std::string_view name) const {
  const std::string member = std::string(name) + ".npy";
  return zip_name_locate(impl_->archive, member.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

Result<std::optional<std::vector<std::uint8_t>>, std::string> Reader::member_bytes(
    std::string_view name) const {
  return read_member(name, false);
}

Result<std::optional<std::vector<std::uint8_t>>, std::string> Reader::npy_member_bytes(
    std::string_view name) const {
  return read_member(name, true);
}

// Has three outcomes: an error, an empty optional when no such member exists, or the whole member,
// npy header included. `npy` adds the header check ahead of the bulk read.
Result<std::optional<std::vector<std::uint8_t>>, std::string> Reader::read_member(
    std::string_view name, bool npy) const {
  const std::string member = std::string(name) + ".npy";
  const zip_int64_t index = zip_name_locate(impl_->archive, member.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::optional<std::vector<std::uint8_t>>{};
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE)) {
    return fail(std::string(zip_strerror(impl_->archive)));
  }
  // Tested before a buffer is sized from the declared value.
  if (st.size > kMaxMemberBytes) {
    return fail(fmt::format("member {} of {} bytes exceeds the {}-byte limit", member, st.size,
                            kMaxMemberBytes));
  }
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(impl_->archive, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
  if (!file) return fail(std::string(zip_strerror(impl_->archive)));
  std::vector<std::uint8_t> out;
  // Shared with `fill`, which continues where the last call stopped. Enlarging `out` and calling
  // it again therefore reads the next part of the member.
  std::size_t got = 0;
  // Reads until `out` is full or the member ends.
  const auto fill = [&]() -> Result<void, std::string> {
    while (got < out.size()) {
      const zip_int64_t r = zip_fread(file.get(), out.data() + got, out.size() - got);
      if (r < 0) return fail(std::string(zip_error_strerror(zip_file_get_error(file.get()))));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return {};
  };
  const auto size = static_cast<std::size_t>(st.size);
  if (npy) {
    // The header first: its shape and dtype say how many data bytes must follow, and a member
    // of another size is refused before its data are inflated.
    out.resize(std::min<std::size_t>(size, 12));
    if (auto r = fill(); !r) return fail(std::move(r.error()));
    // Twelve bytes cover the magic, version and length field of all three versions. A shorter
    // member passes only what was read, and `data_offset` reports it.
    auto offset = npy::data_offset(std::span(out).first(got));
    if (!offset) return fail(std::move(offset.error()));
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*offset, size)));
    if (auto r = fill(); !r) return fail(std::move(r.error()));
    // `array.data` points into `out` and dangles after the resize below; only the header, which
    // owns its descr and shape, is used from here on.
    auto array = npy::parse(std::span(out).first(got));
    if (!array) return fail(std::move(array.error()));
    const auto need = npy::data_bytes(array->header);
    if (!need) {
      return fail(fmt::format("member {}: npy dtype '{}' of shape {} has no known byte size",
                              member, array->header.descr, fmt::join(array->header.shape, "x")));
    }
    // `parse` succeeded, so the header was read in full and `got` is the data offset. A `<f4`
    // array of shape (3,) with a 128-byte header needs 12 bytes, so the member must declare 140.
    if (*need != size - got) {
      return fail(fmt::format(
          "member {} holds {} data bytes, its npy header's dtype '{}' and shape {} "
          "need {}",
          member, size - got, array->header.descr, fmt::join(array->header.shape, "x"), *need));
    }
  }
  // One byte more than declared, so that a member which inflates to more is noticed: for 140
  // declared bytes, `got` reaches 141 and the test below fails. The extra byte is trimmed at the
  // end.
  out.resize(size + 1);
  if (auto r = fill(); !r) return fail(std::move(r.error()));
  if (got != st.size) {
    return fail(fmt::format("member {} holds {} bytes, its entry declares {}", member,
                            got > st.size ? "more" : std::to_string(got), st.size));
  }
  out.resize(got);
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

// Takes a complete .npy file, header included. Names must differ between calls, as `Reader::open`
// refuses an archive with duplicates.
void Writer::add(std::string_view name, std::vector<std::uint8_t> npy_bytes) {
  members_.push_back({std::string(name) + ".npy", std::move(npy_bytes)});
}

std::vector<std::uint8_t> Writer::finish() const {
  // ZIP without ZIP64: sizes and offsets must stay below 4 GiB, far above any model file.
  std::vector<std::uint8_t> out;
  // Central headers are collected alongside the members and appended after the last one, as the
  // format wants the directory behind the data.
  std::vector<std::uint8_t> central;
  // A fixed timestamp, so equal members in equal order give identical bytes.
  constexpr std::uint32_t kDosTime = 0, kDosDate = (1 << 5) | 1;  // 1980-01-01 00:00
  for (const Member& m : members_) {
    // 0xFFFFFFFF itself is refused too, because readers take it as the marker for a ZIP64 value,
    // as `resolve_zip64` does.
    if (m.bytes.size() >= 0xFFFFFFFFu || out.size() >= 0xFFFFFFFFu || m.name.size() > 0xFFFF) {
      base::crash("npz: archive too large for a ZIP without ZIP64");
    }
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, m.bytes.data(), static_cast<uInt>(m.bytes.size())));
    const std::uint32_t size = static_cast<std::uint32_t>(m.bytes.size());
    // Taken before the local header is written, since the central header must point at its
    // signature. After a first member with a 5-byte name and 140 bytes, the second starts at 30 +
    // 5 + 140 = 175.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    // Packed and unpacked size are the same number because the member is stored; `check_structure`
    // insists on that.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.bytes.begin(), m.bytes.end());

    // Repeats the version, flags, method, time, CRC and sizes of the local header. A change to one
    // copy must be made in the other, or `check_structure` may refuse the archive.
    put32(central, 0x02014b50);
    put16(central, 20);  // made by
    put16(central, 20);  // needed
    put16(central, 0);
    put16(central, 0);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central.insert(central.end(), m.name.begin(), m.name.end());
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  // The end record: two disk numbers, the member count for this disk and in total, the directory's
  // size and offset, and an empty comment. This is where `check_structure` begins reading.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members_.size()));
  put16(out, static_cast<std::uint32_t>(members_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace ovix::tactile::npz
