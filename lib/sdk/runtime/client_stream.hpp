#pragma once

// Client streams read from SDK code: the client's failures as SDK errors.

#include "base/result.hpp"
#include "client/typed/stream.hpp"
#include "sdk/client_error.hpp"

namespace ovix::sdk {

/// The next value of `stream` without waiting: `NoData` when nothing is pending,
/// `Disconnected` once the stream has ended, `Internal` with the lag text when messages were
/// lost, `DeserializeError` ("from client") for a payload that did not decode (it is consumed).
template <class T>
Result<T, SdkError> try_recv_sdk(client::ClientStream<T>& stream) {
  auto value = stream.try_recv();
  if (!value) return fail(from_client_error(std::move(value.error())));
  return std::move(*value);
}

}  // namespace ovix::sdk
