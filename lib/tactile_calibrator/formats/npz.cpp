#include "tactile_calibrator/formats/npz.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <set>

#include "base/crash.hpp"

namespace ovix::tactile::npz {
namespace {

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

}  // namespace

struct Reader::Impl {
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader, std::string> Reader::open(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;

  const zip_int64_t n = zip_get_num_entries(archive, 0);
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
  const std::string member = std::string(name) + ".npy";
  const zip_int64_t index = zip_name_locate(impl_->archive, member.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::optional<std::vector<std::uint8_t>>{};
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE)) {
    return fail(std::string(zip_strerror(impl_->archive)));
  }
  if (st.size > kMaxMemberBytes) {
    return fail(fmt::format("member {} of {} bytes exceeds the {}-byte limit", member, st.size,
                            kMaxMemberBytes));
  }
  zip_file_t* file = zip_fopen_index(impl_->archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return fail(std::string(zip_strerror(impl_->archive)));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.size) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const zip_int64_t r = zip_fread(file, out.data() + got, out.size() - got);
    if (r < 0) {
      std::string text = zip_error_strerror(zip_file_get_error(file));
      zip_fclose(file);
      return fail(std::move(text));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  zip_fclose(file);
  if (got != st.size) {
    return fail(fmt::format("member {} holds {} bytes, its entry declares {}", member,
                            got > st.size ? "more" : std::to_string(got), st.size));
  }
  out.resize(got);
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

void Writer::add(std::string_view name, std::vector<std::uint8_t> npy_bytes) {
  members_.push_back({std::string(name) + ".npy", std::move(npy_bytes)});
}

std::vector<std::uint8_t> Writer::finish() const {
  // ZIP without ZIP64: sizes and offsets must stay below 4 GiB, far above any model file.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> central;
  constexpr std::uint32_t kDosTime = 0, kDosDate = (1 << 5) | 1;  // 1980-01-01 00:00
  for (const Member& m : members_) {
    if (m.bytes.size() >= 0xFFFFFFFFu || out.size() >= 0xFFFFFFFFu || m.name.size() > 0xFFFF) {
      base::crash("npz: archive too large for a ZIP without ZIP64");
    }
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, m.bytes.data(), static_cast<uInt>(m.bytes.size())));
    const std::uint32_t size = static_cast<std::uint32_t>(m.bytes.size());
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.bytes.begin(), m.bytes.end());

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
