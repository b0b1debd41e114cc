#pragma once

// What a user has calibrated, read from the model and parameter files of the user's SDK data
// directory: the left and right hand models, and per glove serial number the tactile contact
// model files. Reading writes nothing and never fails: an unreadable item is left out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/storage/user_registry.hpp"

namespace ovix::cli::user {

/// A hand model file: its path and name, size and last modification (absent when unreadable).
struct ModelFileEntry {
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  std::filesystem::path path;
};

/// One glove's tactile contact model.
struct TactileModelEntry {
  std::string sn;
  std::filesystem::path model_dir;  ///< <user dir>/tactile/<sn>/model
  /// Of "contact.safetensors", "contact.npz", "contact.json" (this order) those not there.
  std::vector<std::string> missing_files;
  /// Modification time of contact.json, only when no file is missing.
  std::optional<std::chrono::system_clock::time_point> model_time;

  bool complete() const { return missing_files.empty(); }
  bool present() const { return missing_files.size() < 3; }
};

struct CalibrationStatus {
  std::vector<TactileModelEntry> tactile;  ///< ascending by serial number
  std::optional<ModelFileEntry> left_hand;
  std::optional<ModelFileEntry> right_hand;
};

/// The three tactile contact model file names, in their order.
inline constexpr const char* kTactileModelFiles[3] = {"contact.safetensors", "contact.npz",
                                                      "contact.json"};

/// The status of `user`, read from its SDK directory (the storage root for the default user,
/// users/<id> for another); empty when the id names no usable directory.
CalibrationStatus user_calibration_status(const sdk::UserInfo& user);

/// The status read from `dir`: hand models (not for the default user) from models/, serial
/// numbers from the folders of tactile/ (no links) and from params/<sn>.toml files that set
/// algorithms.tactile_binary.sensitivity.
CalibrationStatus read_calibration_status(const sdk::UserInfo& user,
                                          const std::filesystem::path& dir);

/// Of the three model file names those not in `listed` (all three without a set).
std::vector<std::string> missing_tactile_model_files(
    const std::optional<std::set<std::string>>& listed);

}  // namespace ovix::cli::user
