#pragma once

// Finding and loading a contact model directory, fail-closed: a usable model, no model, or an
// error that says why the directory is refused.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "tactile_calibrator/contact_info/artifact.hpp"
#include "tactile_calibrator/error.hpp"
#include "tactile_calibrator/mlp_fast.hpp"

namespace ovix::tactile {

/// The content of `contact.npz`. The vectors always have exactly these lengths: 744, 744, 40,
/// 40, 744; every value of `state_mean`, `state_std` and `bias_offset` is finite.
struct ContactParams {
  std::vector<float> z_threshold;
  std::vector<std::uint8_t> valid_mask;  ///< non-zero: the taxel is alive
  std::vector<double> state_mean;
  std::vector<double> state_std;
  std::vector<float> bias_offset;
  float thr_scale_user = 1.0f;  ///< clamped to [0.3, 2.0]
};

/// The parameters and the run-time network, shared read-only by every pipeline built from
/// one load.
struct ContactModel {
  ContactParams params;
  std::shared_ptr<const BaselineMlpFast> network;
};

/// A located model: the paths of its two data files and their bytes as they were verified.
struct ContactModelFiles {
  std::filesystem::path safetensors_path;
  std::filesystem::path npz_path;
  Bytes safetensors;
  Bytes npz;
};

struct ContactModelStatus {
  std::uint64_t alive_taxels = 0;
  bool loaded = false;
  bool threshold_ok = false;  ///< at least one finite z_threshold
  friend bool operator==(const ContactModelStatus&, const ContactModelStatus&) = default;
};

/// Decides whether `directory` holds a usable model. None: no directory, a relative path, or
/// a directory without model files. Refused: the publication sentinel, an incomplete legacy
/// pair, a data file that is a link or directory, a manifest that does not match the files.
Result<std::optional<ContactModelFiles>, CalibratorError> locate_model_files(
    const std::optional<std::filesystem::path>& directory);

/// Whether a data file is present: absent when not found; `IoCtx` "inspect {}" for another
/// failure; `ModelLoad` for a directory or symbolic link.
Result<bool, CalibratorError> check_artifact_file(const std::filesystem::path& path);

/// Decodes the bytes of a `contact.npz`.
Result<ContactParams, CalibratorError> read_contact_params(std::span<const std::uint8_t> npz);

/// The `contact.npz` that training writes: the six arrays in the order z_threshold,
/// valid_mask, state_mean, state_std, thr_scale_user (a 0-dimensional scalar), bias_offset,
/// stored uncompressed, little-endian, one-dimensional.
Bytes encode_contact_params(const ContactParams& params);

Result<std::optional<ContactParams>, CalibratorError> load_contact_params(
    const std::optional<std::filesystem::path>& directory);
/// Loads the parameters and the network (40 inputs, 744 outputs, sigma_min 0.1) from the
/// bytes that locating verified.
Result<std::optional<ContactModel>, CalibratorError> load_contact_model(
    const std::optional<std::filesystem::path>& directory);

/// Thresholds all +infinity, no taxel valid, mean 0, std 1, bias 0, user scale 1: with these
/// no taxel ever reports contact.
ContactParams default_contact_params();
/// `default_contact_params` and the all-zero network.
ContactModel default_contact_model();

/// (alive taxels, true, any finite threshold) for a model, (0, false, false) for none.
Result<ContactModelStatus, CalibratorError> contact_model_status(
    const std::optional<std::filesystem::path>& directory);

}  // namespace ovix::tactile
