#pragma once

// The one error of every recording operation, with its fixed display texts and debug form.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mcap/error.hpp"
#include "sdk/error.hpp"

namespace ovix::recording {

class RecorderError {
 public:
  /// In declaration order (the debug form prints these names).
  enum class Kind : std::uint8_t {
    InvalidConfig,
    ChannelNotFound,
    DuplicateChannel,
    UnsupportedSchema,
    AlreadyRecording,
    NotRecording,
    DiskFull,
    Io,
    McapWrite,
    McapFinish,
    Sdk,
    Encode,
    ChannelRecorder,
    EncoderPanic,
  };

  static RecorderError invalid_config(std::string text) {
    return {Kind::InvalidConfig, std::move(text)};
  }
  static RecorderError channel_not_found(std::string text) {
    return {Kind::ChannelNotFound, std::move(text)};
  }
  static RecorderError duplicate_channel(std::string text) {
    return {Kind::DuplicateChannel, std::move(text)};
  }
  static RecorderError unsupported_schema(std::uint16_t schema_id);
  static RecorderError already_recording() { return {Kind::AlreadyRecording, {}}; }
  static RecorderError not_recording() { return {Kind::NotRecording, {}}; }
  static RecorderError disk_full(std::filesystem::path path) {
    return {Kind::DiskFull, path.string()};
  }
  static RecorderError io(std::error_code error);
  static RecorderError mcap_write(std::string text) { return {Kind::McapWrite, std::move(text)}; }
  static RecorderError mcap_finish(std::string text) { return {Kind::McapFinish, std::move(text)}; }
  static RecorderError sdk(sdk::SdkError error);
  static RecorderError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
  static RecorderError channel_recorder(std::string text) {
    return {Kind::ChannelRecorder, std::move(text)};
  }
  static RecorderError encoder_panic(std::string text) {
    return {Kind::EncoderPanic, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  /// The text payload (or the path of `DiskFull`); empty for the others.
  const std::string& text() const noexcept { return text_; }
  std::uint16_t schema_id() const noexcept { return schema_id_; }
  const std::error_code& io_error() const noexcept { return io_; }
  /// The SDK error of `Sdk`.
  const sdk::SdkError* sdk_error() const noexcept { return sdk_ ? &*sdk_ : nullptr; }

  /// Display text ("invalid config: no channels", "unsupported schema: 0x014A").
  std::string message() const;
  /// Debug form: the variant name and its payload's debug form (`InvalidConfig("x")`,
  /// `UnsupportedSchema(330)`, `NotRecording`, `Sdk(DeviceNotFound)`).
  std::string debug() const;

 private:
  RecorderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t schema_id_ = 0;
  std::error_code io_;
  std::optional<sdk::SdkError> sdk_;
};

/// The variant name of a kind ("McapWrite").
std::string_view debug_name(RecorderError::Kind kind) noexcept;

/// The display texts of `RecorderError`.
inline std::string recorder_error_display(const RecorderError& error) { return error.message(); }

/// An error's display text followed, for each underlying cause in turn, by ": " and that
/// cause's display text.
std::string error_chain_text(std::string_view display,
                             std::initializer_list<std::string_view> causes);
/// The chain of an MCAP writer error: its text, then its system cause when it has one.
std::string error_chain_text(const mcap::Error& error);

/// Debug form of an I/O error: `Os { code: 2, kind: NotFound, message: "No such file or
/// directory" }`.
std::string io_error_debug(const std::error_code& error);

}  // namespace ovix::recording
