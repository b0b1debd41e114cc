/*
 * Reads, checks and writes the JSON manifest of a model directory, and publishes such a directory.
 * On the way in, bytes from read_artifact go to one JSON reader that is passed down through a
 * function per nested object; they share its position, so each must consume exactly its own value.
 * Verification compares the parsed manifest with the built-in contract and the files on disk, and
 * hands back the bytes it checked. Publication writes the data files, then a manifest computed
 * from the same in-memory bytes, with a sentinel file present from before the first data file
 * until after the manifest.
 */
#include "tactile_calibrator/contact_info/contact_info.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/sha256.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/json_object.hpp"

namespace ovix::tactile {
namespace {

namespace json = base::json;
using json::JsonResult;

constexpr std::string_view kSentinelContent = "publishing";

using internal::read_object;

// Callers use this after the object has been read, so the reported position is the end of that
// object, not the place where the field was expected.
json::Error missing(const json::Reader& r, std::string_view name) {
  return r.error_here("missing field `" + std::string(name) + "`");
}

// The null test comes first because it consumes the literal when it is there; otherwise the reader
// still stands at the value and its first character decides the type error.
JsonResult<std::optional<std::string>> read_optional_string(json::Reader& r) {
  auto null = r.read_null();
  if (!null) return fail(null.error());
  if (*null) return std::optional<std::string>{};
  if (r.peek() != '"') return fail(r.invalid_type("a string or null"));
  std::string s;
  if (auto e = r.read_string(s); !e) return fail(e.error());
  return std::optional<std::string>(std::move(s));
}

JsonResult<ContactContract> read_contract(json::Reader& r) {
  ContactContract c;
  // Presence is tracked apart from the values, since 0 is a value the manifest may legally hold
  // and cannot stand for an absent field.
  bool has_pixels = false, has_dim = false;
  auto ok =
      read_object(r, "struct ContactContract", [&](const std::string& key) -> JsonResult<void> {
        if (key == "tactile_pixels" || key == "state_dim") {
          auto v = r.read_unsigned(UINT64_MAX, "u64");
          if (!v) return fail(v.error());
          (key == "tactile_pixels" ? c.tactile_pixels : c.state_dim) = *v;
          (key == "tactile_pixels" ? has_pixels : has_dim) = true;
          return {};
        }
        // An unknown member's value still has to be consumed, or the reader would not be at the
        // next member when the callback returns.
        return r.skip_value();
      });
  if (!ok) return fail(ok.error());
  if (!has_pixels) return fail(missing(r, "tactile_pixels"));
  if (!has_dim) return fail(missing(r, "state_dim"));
  return c;
}

// The digest is accepted here as any string; its length and letter case are not examined, so a
// malformed one shows up later as a FingerprintMismatch.
JsonResult<FileEntry> read_entry(json::Reader& r) {
  FileEntry entry;
  bool has_sha = false, has_bytes = false;
  auto ok = read_object(r, "struct FileEntry", [&](const std::string& key) -> JsonResult<void> {
    if (key == "sha256") {
      if (r.peek() != '"') return fail(r.invalid_type("a string"));
      has_sha = true;
      return r.read_string(entry.sha256);
    }
    if (key == "bytes") {
      auto v = r.read_unsigned(UINT64_MAX, "u64");
      if (!v) return fail(v.error());
      entry.bytes = *v;
      has_bytes = true;
      return {};
    }
    return r.skip_value();
  });
  if (!ok) return fail(ok.error());
  if (!has_sha) return fail(missing(r, "sha256"));
  if (!has_bytes) return fail(missing(r, "bytes"));
  return entry;
}

JsonResult<Provenance> read_provenance(json::Reader& r) {
  Provenance p;
  auto ok = read_object(r, "struct Provenance", [&](const std::string& key) -> JsonResult<void> {
    // A key that matches no field yields a null slot and is skipped. Fields that never appear stay
    // empty, so an absent key and an explicit null give the same Provenance.
    std::optional<std::string>* slot = key == "device_sn"    ? &p.device_sn
                                       : key == "run_id"     ? &p.run_id
                                       : key == "trained_at" ? &p.trained_at
                                                             : nullptr;
    if (!slot) return r.skip_value();
    auto v = read_optional_string(r);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
    return {};
  });
  if (!ok) return fail(ok.error());
  return p;
}

JsonResult<ContactInfo> read_info(std::string_view text) {
  json::Reader r(text);
  ContactInfo info;
  bool has_version = false, has_contract = false, has_entries = false;
  auto ok = read_object(r, "struct ContactInfo", [&](const std::string& key) -> JsonResult<void> {
    if (key == "format_version") {
      auto v = r.read_unsigned(UINT32_MAX, "u32");
      if (!v) return fail(v.error());
      // The cast loses nothing, because the read above already refused anything over UINT32_MAX.
      info.format_version = static_cast<std::uint32_t>(*v);
      has_version = true;
      return {};
    }
    if (key == "contract") {
      auto c = read_contract(r);
      if (!c) return fail(c.error());
      info.contract = *c;
      has_contract = true;
      return {};
    }
    if (key == "entries") {
      has_entries = true;
      // The names are data at this level, not fixed fields, so any name is stored;
      // verify_contact_info decides which names are acceptable.
      return read_object(r, "a map", [&](const std::string& name) -> JsonResult<void> {
        auto e = read_entry(r);
        if (!e) return fail(e.error());
        info.entries.emplace(name, std::move(*e));
        return {};
      });
    }
    if (key == "provenance") {
      auto p = read_provenance(r);
      if (!p) return fail(p.error());
      info.provenance = std::move(*p);
      return {};
    }
    return r.skip_value();
  });
  if (!ok) return fail(ok.error());
  if (!has_version) return fail(missing(r, "format_version"));
  if (!has_contract) return fail(missing(r, "contract"));
  if (!has_entries) return fail(missing(r, "entries"));
  // Text after the closing brace is an error, though trailing whitespace passes. The required
  // fields are checked first, so a missing field is reported ahead of trailing text.
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return info;
}

}  // namespace

std::string_view to_string(ContactVerdict verdict) {
  switch (verdict) {
    case ContactVerdict::Match:
      return "Match";
    case ContactVerdict::FingerprintMismatch:
      return "FingerprintMismatch";
    case ContactVerdict::ContractMismatch:
      return "ContractMismatch";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Unknown";
}

// Checks structure only. The version limit is applied by read_contact_info and the contract values
// by verify_contact_info, so a direct caller gets neither check.
Result<ContactInfo, std::string> parse_contact_info(std::string_view text) {
  auto info = read_info(text);
  if (!info) return fail(info.error().text());
  return std::move(*info);
}

// Equal manifests give identical text: the members are written in a fixed order and the entries in
// map order, which puts contact.npz before contact.safetensors.
std::string serialize_contact_info(const ContactInfo& info) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("format_version");
  w.integer(info.format_version);
  w.key("contract");
  w.begin_object();
  w.key("tactile_pixels");
  w.integer(info.contract.tactile_pixels);
  w.key("state_dim");
  w.integer(info.contract.state_dim);
  w.end_object();
  w.key("entries");
  w.begin_object();
  for (const auto& [name, entry] : info.entries) {
    w.key(name);
    w.begin_object();
    w.key("sha256");
    w.string(entry.sha256);
    w.key("bytes");
    w.integer(entry.bytes);
    w.end_object();
  }
  w.end_object();
  w.key("provenance");
  w.begin_object();
  json::write_or_null(w, "device_sn", info.provenance.device_sn);
  json::write_or_null(w, "run_id", info.provenance.run_id);
  json::write_or_null(w, "trained_at", info.provenance.trained_at);
  w.end_object();
  w.end_object();
  return out;
}

Result<std::optional<ContactInfo>, CalibratorError> read_contact_info(
    const std::filesystem::path& directory) {
  const ArtifactRef ref = artifact_limit(directory, kContactJson);
  struct stat st {};
  // lstat does not follow links, so a dangling link at this name is not mistaken for an absent
  // manifest; it goes on to read_artifact, which refuses it.
  if (::lstat(ref.path.c_str(), &st) != 0) {
    // ENOENT also covers a directory that does not exist. Any other errno, such as a permission
    // failure, is an error and not an absent manifest.
    if (errno == ENOENT) return std::optional<ContactInfo>{};
    return fail(CalibratorError::model_parse(fmt::format(
        "contact_info: inspect {}: {}", ref.path.string(), IoError::from_errno(errno).text())));
  }
  auto bytes = read_artifact(ref.path, ref.limit);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto info = parse_contact_info(text);
  if (!info) {
    return fail(CalibratorError::model_parse(
        fmt::format("contact_info: parse {}: {}", ref.path.string(), info.error())));
  }
  // Only versions above the limit are refused, so 0 passes. The check needs a parsed manifest, so
  // a newer one that lacks a required field fails as a parse error instead.
  if (info->format_version > kSupportedContactInfoVersion) {
    return fail(CalibratorError::unsupported(
        fmt::format("contact_info: {} declares format_version {} > supported {}", ref.path.string(),
                    info->format_version, kSupportedContactInfoVersion)));
  }
  return std::optional<ContactInfo>(std::move(*info));
}

Result<ContactVerification, CalibratorError> verify_contact_info(
    const ContactInfo& info, const std::filesystem::path& directory) {
  ContactVerification out;
  if (info.contract.tactile_pixels != kTactilePixels || info.contract.state_dim != kStateDim) {
    out.verdict = ContactVerdict::ContractMismatch;
    return out;
  }
  out.verdict = ContactVerdict::FingerprintMismatch;
  // Exactly two entries, together with both lookups below succeeding, means that the manifest
  // names no other file.
  if (info.entries.size() != 2) return out;
  for (const std::string_view name : {kContactSafetensors, kContactNpz}) {
    const auto entry = info.entries.find(std::string(name));
    if (entry == info.entries.end()) return out;
    const ArtifactRef ref = artifact_limit(directory, name);
    auto bytes = read_artifact(ref.path, ref.limit);
    if (!bytes) return fail(std::move(bytes.error()));
    // The size is compared first, so a file of the wrong length is never hashed.
    if (bytes->size() != entry->second.bytes || base::sha256_hex(*bytes) != entry->second.sha256) {
      // Returns a fresh object because `out` may already hold the safetensors bytes when the npz
      // check fails; its default verdict is FingerprintMismatch and its buffers are empty.
      return ContactVerification{};
    }
    (name == kContactNpz ? out.npz : out.safetensors) = std::move(*bytes);
  }
  out.verdict = ContactVerdict::Match;
  return out;
}

Result<void, CalibratorError> publish_contact_model(const std::filesystem::path& directory,
                                                    std::span<const std::uint8_t> safetensors,
                                                    std::span<const std::uint8_t> npz,
                                                    const Provenance& provenance) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return fail(CalibratorError::model_parse(fmt::format(
        "contact_info: mkdir {}: {}", directory.string(), IoError::from_code(ec).text())));
  }
  // The span only views the characters, so the string behind it must outlive the write; that is
  // why the manifest is kept in the named local `text`.
  const auto as_bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::filesystem::path sentinel = directory / kPublishSentinel;
  if (auto w = write_file_atomically(sentinel, as_bytes(kSentinelContent)); !w) return w;
  if (auto w = write_file_atomically(directory / kContactNpz, npz); !w) return w;
  if (auto w = write_file_atomically(directory / kContactSafetensors, safetensors); !w) return w;

  // The manifest goes last because its digests describe the data files. If an older manifest is
  // being replaced, it stays in place until both new data files are written.
  ContactInfo info;
  info.format_version = kSupportedContactInfoVersion;
  info.contract = {kTactilePixels, kStateDim};
  info.entries.emplace(std::string(kContactSafetensors),
                       FileEntry{base::sha256_hex(safetensors), safetensors.size()});
  info.entries.emplace(std::string(kContactNpz), FileEntry{base::sha256_hex(npz), npz.size()});
  info.provenance = provenance;
  const std::string text = serialize_contact_info(info);
  if (auto w = write_file_atomically(directory / kContactJson, as_bytes(text)); !w) return w;

  std::filesystem::remove(sentinel, ec);
  // At this point all three artefacts are in place, yet the call still reports failure, because
  // the remaining sentinel marks the directory as unfinished.
  if (ec) {
    return fail(CalibratorError::model_parse(
        fmt::format("contact_info: remove publish sentinel: {}", IoError::from_code(ec).text())));
  }
  return {};
}

}  // namespace ovix::tactile
