#pragma once
// Reading a fingertip sensor's info record from the hand: the record travels in chunks, each
// asked for by finger and offset ("fingertip_info_req") and answered on "fingertip_info_chunk"
// with the echo of both, the record's total length and the bytes from the offset on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "core/schema/types/fingertip.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli::viz {

/// One request and its answer: the chunk of `finger`'s record at `offset`, or why none came.
using InfoChunkExchange = std::function<Result<core::FingertipInfoChunk, std::string>(
    std::uint8_t finger, std::uint16_t offset)>;

/// The chunk exchange of `hand`: the request written to "fingertip_info_req", the answer taken
/// from its subscription of "fingertip_info_chunk" (made once, by the first request), waiting
/// at most `per_chunk` for each.
InfoChunkExchange device_info_exchange(
    const sdk::OvixDevice& hand, std::chrono::milliseconds per_chunk = std::chrono::seconds(2));

/// Finger `finger`'s (0 thumb ... 4 pinky) info record, read in chunks from offset 0 until an
/// empty chunk: "fingertip info chunk echo mismatch: got {finger}/{offset}; expected
/// {finger}/{offset}", "fingertip info length mismatch: got {collected}; expected {total}",
/// "fingertip info is too large" (an offset past 65535), or the record's decoding error.
Result<core::FingertipSensorInfo, std::string> read_fingertip_info(
    const InfoChunkExchange& exchange, std::uint8_t finger);

}  // namespace ovix::cli::viz
