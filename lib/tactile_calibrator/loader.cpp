/*
 * Loads a contact model from a directory, and supplies defaults, encoding and a status summary for
 * it. `locate_model_files` decides whether the directory holds an acceptable model and returns the
 * bytes of both data files; `read_contact_params` and `BaselineMlpFast` then work from those bytes
 * without opening the files again. Throughout, an empty optional means there is no model to load,
 * while an error means something is present but cannot be accepted, so callers must keep the two
 * apart.
 */
#include "tactile_calibrator/loader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <string_view>

#include "base/log/log.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/npz.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"

namespace ovix::tactile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ovix_tactile_calibrator::loader";
constexpr std::string_view kPairKey = "contact_pair_id";
// Raw bytes in the npz member; the safetensors metadata spells the same ID as twice as many hex
// characters, 32.
constexpr std::size_t kPairIdBytes = 16;

CalibratorError parse_error(std::string text) {
  return CalibratorError::model_parse(std::move(text));
}

// Whatever is neither `float` nor `double` falls to `as_u8`, so `T` must be one of those two or
// `std::uint8_t`. `type_name` has the same three branches and must change together with this.
template <class T>
Result<std::vector<T>, std::string> as_type(const npy::Array& a) {
  if constexpr (std::is_same_v<T, float>) {
    return a.as_f32();
  } else if constexpr (std::is_same_v<T, double>) {
    return a.as_f64();
  } else {
    return a.as_u8();
  }
}

template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else {
    return "u8";
  }
}

// One array of the archive, with the per-array checks in their order: open, element count,
// read as T. nullopt when absent.
template <class T>
Result<std::optional<std::vector<T>>, CalibratorError> read_array(const npz::Reader& archive,
                                                                  std::string_view name,
                                                                  std::uint64_t expected,
                                                                  bool scalar = false) {
  // Three outcomes: an error, an empty optional when the member is absent, or the values. Absence
  // is not judged here; `required` turns it into an error, and optional fields supply their own
  // fallback.
  auto bytes = archive.npy_member_bytes(name);
  if (!bytes) return fail(parse_error(fmt::format("npz field {}: open: {}", name, bytes.error())));
  if (!*bytes) return std::optional<std::vector<T>>{};
  auto array = npy::parse(**bytes);
  if (!array) return fail(parse_error(fmt::format("npz field {}: open: {}", name, array.error())));
  const auto count = array->element_count();
  if (!count) return fail(parse_error(fmt::format("npz field {} shape overflows usize", name)));
  // Compares the total count, not the rank: with 16 expected, a [4, 4] array passes as well as a
  // [16] one. It runs before the conversion, so a wrong size is reported as a contract error even
  // if the element type is wrong too.
  if (*count != expected) {
    return fail(CalibratorError::contract(
        fmt::format("npz field {} shape has {} elements, expected {}", name, *count, expected)));
  }
  auto values = as_type<T>(*array);
  if (!values) {
    return fail(parse_error(fmt::format("npz field {}: as {}{}: {}", name, type_name<T>(),
                                        scalar ? " scalar" : "", values.error())));
  }
  return std::optional<std::vector<T>>(std::move(*values));
}

// Unwraps both layers of `read_array`, leaving the caller a plain vector or an error.
template <class T>
Result<std::vector<T>, CalibratorError> required(const npz::Reader& archive, std::string_view name,
                                                 std::uint64_t expected) {
  auto r = read_array<T>(archive, name, expected);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return fail(parse_error(fmt::format("npz field {}: missing", name)));
  return std::move(**r);
}

template <class T>
Result<void, CalibratorError> check_length(std::string_view name, const std::vector<T>& v,
                                           std::size_t expected) {
  if (v.size() != expected) {
    return fail(
        CalibratorError::contract(fmt::format("{} length {} != {}", name, v.size(), expected)));
  }
  return {};
}

// Suits arrays in which infinity has no meaning. `z_threshold` is not passed through it, because
// `default_contact_params` uses infinity there on purpose.
template <class T>
Result<void, CalibratorError> check_finite(std::string_view name, const std::vector<T>& v) {
  for (const T x : v) {
    if (!std::isfinite(x)) {
      return fail(parse_error(fmt::format("npz field {}: non-finite value", name)));
    }
  }
  return {};
}

// Without contact.json, the shared ID is what ties the two files together. It guards against
// weights from one model being combined with parameters from another, which array sizes alone
// would not reveal.
Result<void, CalibratorError> check_legacy_pair(std::span<const std::uint8_t> safetensors_bytes,
                                                std::span<const std::uint8_t> npz_bytes) {
  auto archive = npz::Reader::open(npz_bytes);
  if (!archive) return fail(parse_error(fmt::format("open legacy NPZ: {}", archive.error())));
  auto pair = required<std::uint8_t>(*archive, kPairKey, kPairIdBytes);
  if (!pair) return fail(std::move(pair.error()));
  auto weights = safetensors::File::parse(safetensors_bytes);
  if (!weights) {
    return fail(
        parse_error(fmt::format("parse legacy safetensors pairing metadata: {}", weights.error())));
  }
  const auto& metadata = weights->metadata();
  // Older weights without the ID are refused rather than assumed to match; the message names the
  // way to migrate them.
  if (!metadata || !metadata->contains(std::string(kPairKey))) {
    return fail(parse_error(fmt::format(
        "unmarked legacy pair: safetensors metadata lacks {}; explicitly migrate the trusted pair "
        "by writing contact.json",
        kPairKey)));
  }
  const std::string& value = metadata->at(std::string(kPairKey));
  // Checked ahead of the comparison so that a malformed ID gets its own message instead of a
  // mismatch. Uppercase digits are refused, as the comparison below is exact text.
  bool lower_hex = value.size() == 2 * kPairIdBytes;
  for (const char c : value)
    lower_hex = lower_hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!lower_hex) {
    return fail(parse_error(fmt::format("legacy safetensors {} must be {} lowercase hex characters",
                                        kPairKey, 2 * kPairIdBytes)));
  }
  // Two digits per byte with a leading zero, so 0x0a becomes "0a"; without the padding the text
  // would be too short to match.
  std::string hex;
  for (const std::uint8_t b : *pair) hex += fmt::format("{:02x}", b);
  if (hex != value) {
    return fail(parse_error("legacy pair ID mismatch between contact.npz and contact.safetensors"));
  }
  return {};
}

}  // namespace

// Returns false when nothing exists at the path and leaves it to the caller whether that matters.
// Other failures to inspect it, such as a denied permission, are errors, so they cannot pass for a
// missing file.
Result<bool, CalibratorError> check_artifact_file(const fs::path& path) {
  struct stat st {};
  // `lstat` looks at the link itself. With `stat`, a symlink would show up as its target and the
  // `S_ISLNK` test below could not match.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(CalibratorError::io_ctx(fmt::format("inspect {}", path.string()),
                                        IoError::from_errno(errno)));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return fail(CalibratorError::model_load(
        path, "model artifact must be a regular file (symlinks and special files are rejected)"));
  }
  return true;
}

Result<std::optional<ContactModelFiles>, CalibratorError> locate_model_files(
    const std::optional<fs::path>& directory) {
  using Located = std::optional<ContactModelFiles>;
  // An unset or relative directory counts as "no model", not as an error, and nothing on disk is
  // touched.
  if (!directory || !directory->is_absolute()) return Located{};
  const fs::path& dir = *directory;
  ContactModelFiles files;
  files.safetensors_path = artifact_limit(dir, kContactSafetensors).path;
  files.npz_path = artifact_limit(dir, kContactNpz).path;

  struct stat st {};
  // Tested before the other files are looked at, so an unfinished publication is reported as such
  // and not as a missing or mismatched file. Any kind of entry with this name counts, even a
  // dangling symlink.
  if (::lstat((dir / kPublishSentinel).c_str(), &st) == 0) {
    return fail(CalibratorError::model_load(
        dir, "model publication is incomplete: contact.json commit marker not finalized"));
  }
  auto info = read_contact_info(dir);
  if (!info) return fail(std::move(info.error()));
  auto has_weights = check_artifact_file(files.safetensors_path);
  if (!has_weights) return fail(std::move(has_weights.error()));
  auto has_npz = check_artifact_file(files.npz_path);
  if (!has_npz) return fail(std::move(has_npz.error()));

  // No contact.json: either a complete legacy pair, half of one, or no model at all.
  if (!*info) {
    if (*has_weights && *has_npz) {
      // The bytes that pass the pair check are the ones handed on. Reading the files again later
      // could pick up different contents.
      auto weights = read_artifact(files.safetensors_path, kDataFileLimit);
      if (!weights) return fail(std::move(weights.error()));
      auto npz = read_artifact(files.npz_path, kDataFileLimit);
      if (!npz) return fail(std::move(npz.error()));
      if (auto pair = check_legacy_pair(*weights, *npz); !pair)
        return fail(std::move(pair.error()));
      files.safetensors = std::move(*weights);
      files.npz = std::move(*npz);
      return Located(std::move(files));
    }
    if (*has_weights || *has_npz) {
      return fail(CalibratorError::model_load(
          dir,
          "incomplete legacy model: only one of contact.safetensors/contact.npz present (fail "
          "closed)"));
    }
    // None of the three files exists, which is the normal state of a directory without a model.
    return Located{};
  }
  // Once contact.json exists, absent data files are an error even when both are gone; the "no
  // model" result is reserved for directories without it.
  if (!(*has_weights && *has_npz)) {
    return fail(CalibratorError::model_load(
        dir, "contact.json present but a data file is missing (fail closed)"));
  }
  auto verified = verify_contact_info(**info, dir);
  if (!verified) return fail(std::move(verified.error()));
  switch (verified->verdict) {
    // The verification hands back the bytes it read, so the caller loads what was fingerprinted.
    case ContactVerdict::Match:
      files.safetensors = std::move(verified->safetensors);
      files.npz = std::move(verified->npz);
      return Located(std::move(files));
    case ContactVerdict::FingerprintMismatch:
      return fail(CalibratorError::model_load(
          dir, "contact.json fingerprint mismatch (half-written or corrupted model dir)"));
    // Leaves the switch for the return below, which also gives the function a result on every path
    // after the switch.
    case ContactVerdict::ContractMismatch:
      break;
  }
  return fail(CalibratorError::model_load(
      dir, fmt::format("contact.json contract mismatch (this build expects {} taxels / {} state "
                       "dims)",
                       kTactilePixels, kStateDim)));
}

// All fields are read before any is stored, and the reading order decides which error is reported
// when several are bad. `thr_scale_user` and `bias_offset` may be absent; the other four may not.
Result<ContactParams, CalibratorError> read_contact_params(
    std::span<const std::uint8_t> npz_bytes) {
  auto archive = npz::Reader::open(npz_bytes);
  if (!archive) return fail(parse_error(fmt::format("open NPZ: {}", archive.error())));
  ContactParams p;
  auto z = required<float>(*archive, "z_threshold", kTactilePixels);
  if (!z) return fail(std::move(z.error()));
  auto mask = required<std::uint8_t>(*archive, "valid_mask", kTactilePixels);
  if (!mask) return fail(std::move(mask.error()));
  auto mean = required<double>(*archive, "state_mean", kStateDim);
  if (!mean) return fail(std::move(mean.error()));
  auto stdev = required<double>(*archive, "state_std", kStateDim);
  if (!stdev) return fail(std::move(stdev.error()));
  // The expected count of 1 accepts both a true scalar, as `encode_contact_params` writes it, and
  // a one-element array.
  auto scale = read_array<float>(*archive, "thr_scale_user", 1, true);
  if (!scale) return fail(std::move(scale.error()));
  auto bias = read_array<float>(*archive, "bias_offset", kTactilePixels);
  if (!bias) return fail(std::move(bias.error()));

  p.z_threshold = std::move(*z);
  p.valid_mask = std::move(*mask);
  p.state_mean = std::move(*mean);
  p.state_std = std::move(*stdev);
  // A missing bias means no offset: zeros for every taxel.
  p.bias_offset = *bias ? std::move(**bias) : std::vector<float>(kTactilePixels, 0.0f);
  if (*scale) {
    if ((*scale)->size() != 1) {
      return fail(parse_error(fmt::format("npz field {}: expected scalar (len 1), got len {}",
                                          "thr_scale_user", (*scale)->size())));
    }
    const float v = (**scale)[0];
    // Must precede the clamp at the end, which would hide bad input: `fmax` of NaN and 0.3 returns
    // 0.3, and infinity would become 2.0.
    if (!std::isfinite(v)) {
      return fail(
          parse_error(fmt::format("npz field {}: non-finite scalar {}", "thr_scale_user", v)));
    }
    p.thr_scale_user = v;
  }
  // All the checks are evaluated while the list is built, and the first failure in list order is
  // returned. Each result is copied out of the list because its elements are const, and the error
  // is moved from that copy.
  for (auto check :
       {check_length("z_threshold", p.z_threshold, kTactilePixels),
        check_length("valid_mask", p.valid_mask, kTactilePixels),
        check_length("state_mean", p.state_mean, kStateDim),
        check_length("state_std", p.state_std, kStateDim),
        check_length("bias_offset", p.bias_offset, kTactilePixels),
        check_finite("state_mean", p.state_mean), check_finite("state_std", p.state_std),
        check_finite("bias_offset", p.bias_offset)}) {
    if (!check) return fail(std::move(check.error()));
  }
  // Out-of-range scales are pulled to the nearest limit, not refused: 0.1 becomes 0.3, 5 becomes
  // 2.0, and 1.0 stays. The clamp also covers the value `ContactParams` starts with when the field
  // is absent.
  p.thr_scale_user = std::fmin(std::fmax(p.thr_scale_user, 0.3f), 2.0f);
  return p;
}

// Applies the same directory checks as `load_contact_model` but does not build the network, so
// success here does not prove that the weights fit it.
Result<std::optional<ContactParams>, CalibratorError> load_contact_params(
    const std::optional<fs::path>& directory) {
  auto files = locate_model_files(directory);
  if (!files) return fail(std::move(files.error()));
  if (!*files) return std::optional<ContactParams>{};
  auto params = read_contact_params((*files)->npz);
  if (!params) return fail(std::move(params.error()));
  return std::optional<ContactParams>(std::move(*params));
}

Result<std::optional<ContactModel>, CalibratorError> load_contact_model(
    const std::optional<fs::path>& directory) {
  auto files = locate_model_files(directory);
  if (!files) return fail(std::move(files.error()));
  if (!*files) return std::optional<ContactModel>{};
  auto params = read_contact_params((*files)->npz);
  if (!params) return fail(std::move(params.error()));
  // Parameters are read first, so a bad npz is reported ahead of bad weights. The dimensions
  // passed are the ones the parameter arrays were checked against.
  auto network = BaselineMlpFast::from_safetensors((*files)->safetensors, kStateDim, kTactilePixels,
                                                   kSigmaMin);
  if (!network) return fail(std::move(network.error()));
  // Dereferencing `directory` is fine here, since `locate_model_files` returns files only for a
  // directory that is set.
  OVIX_LOG_INFO(kLogTarget, "ovix_tactile_calibrator: loaded trained model from {}",
                directory->string());
  return std::optional<ContactModel>(ContactModel{
      std::move(*params), std::make_shared<const BaselineMlpFast>(std::move(*network))});
}

// Writes under the names `read_contact_params` looks up, so the two must change together. Values
// are written unchecked; a scale of 5 would read back as 2.0. No pair ID is included, so the
// result does not qualify as half of a legacy pair and needs a contact.json beside it.
Bytes encode_contact_params(const ContactParams& p) {
  const auto shape = [](std::size_t n) { return std::vector<std::uint64_t>{n}; };
  npz::Writer w;
  w.add("z_threshold", npy::write_f32(p.z_threshold, shape(p.z_threshold.size())));
  w.add("valid_mask", npy::write_u8(p.valid_mask, shape(p.valid_mask.size())));
  w.add("state_mean", npy::write_f64(p.state_mean, shape(p.state_mean.size())));
  w.add("state_std", npy::write_f64(p.state_std, shape(p.state_std.size())));
  // The empty shape makes this a scalar holding one element, viewed in place as a span of length
  // 1.
  w.add("thr_scale_user", npy::write_f32({&p.thr_scale_user, 1}, {}));
  w.add("bias_offset", npy::write_f32(p.bias_offset, shape(p.bias_offset.size())));
  return w.finish();
}

// Stands for "no trained model": no taxel is marked valid and no finite value can exceed an
// infinite threshold. Mean 0 and deviation 1 leave a state unchanged under the usual
// normalisation.
ContactParams default_contact_params() {
  ContactParams p;
  p.z_threshold.assign(kTactilePixels, std::numeric_limits<float>::infinity());
  p.valid_mask.assign(kTactilePixels, 0);
  p.state_mean.assign(kStateDim, 0.0);
  p.state_std.assign(kStateDim, 1.0);
  p.bias_offset.assign(kTactilePixels, 0.0f);
  p.thr_scale_user = 1.0f;
  return p;
}

ContactModel default_contact_model() {
  return ContactModel{default_contact_params(),
                      std::make_shared<const BaselineMlpFast>(
                          BaselineMlpFast::zeros(kStateDim, kTactilePixels, kSigmaMin))};
}

// Does a full load, network included, so damaged weights appear as an error and not as a status. A
// default status is returned when there is no model.
Result<ContactModelStatus, CalibratorError> contact_model_status(
    const std::optional<fs::path>& directory) {
  auto model = load_contact_model(directory);
  if (!model) return fail(std::move(model.error()));
  if (!*model) return ContactModelStatus{};
  ContactModelStatus status;
  status.loaded = true;
  // Any nonzero mask byte counts as one taxel: {1, 0, 255} adds 2.
  for (const std::uint8_t m : (*model)->params.valid_mask) status.alive_taxels += m != 0;
  // One finite threshold is enough to set this; it stays unset if all are infinite or NaN.
  for (const float z : (*model)->params.z_threshold) status.threshold_ok |= std::isfinite(z);
  return status;
}

}  // namespace ovix::tactile
