/*
 * Receives one message from an untyped reader and turns whatever comes back into a `RecvOutcome`.
 * The two coroutines do the waiting, then hand the result, failures included, to the typed
 * `finish` they were given. That function may in turn use the helpers here to attach a source time
 * or to sort a failure into an end or an error.
 */
#include <utility>

#include "base/log/log.hpp"
#include "recording/sources/source_timestamp.hpp"
#include "recording/sources/sources.hpp"
#include "sdk/client_error.hpp"

namespace ovix::recording {

asio::awaitable<RecvOutcome> receive_from_subscription(sdk::UntypedSubscription& subscription,
                                                       SubscriptionFinish finish,
                                                       RecordingSource& self) {
  auto message = co_await subscription.recv_message(true);
  co_return finish(self, std::move(message));
}

// `stream` and `buffers` are held by reference and pointer across the wait, so both must outlive
// the awaitable.
asio::awaitable<RecvOutcome> receive_from_stream(client::StreamHandle& stream, StreamFinish finish,
                                                 PayloadBuffers* buffers) {
  auto payload = co_await stream.take();
  co_return finish(stream, std::move(payload), buffers);
}

RecvOutcome recorded_message(std::uint16_t schema_id, std::string json) {
  // Read before the next line moves `json` away.
  auto stamp = extract_source_timestamp(schema_id, json);
  return RecordedMessage{std::move(json), stamp};
}

namespace {

bool ends_source(const sdk::SdkError& error) {
  return error.kind() == sdk::SdkError::Kind::Disconnected ||
         error.kind() == sdk::SdkError::Kind::StreamClosed;
}

}  // namespace

RecvOutcome subscription_failure(std::uint16_t schema_id, sdk::SdkError error) {
  // An empty optional is a success value, which keeps an ended source distinct from a failed
  // receive.
  if (ends_source(error)) return std::optional<RecordedMessage>{};
  std::string text = error.message();
  OVIX_LOG_WARN(kSchemaDispatchTarget, "Subscription recv error schema_id={} error={}", schema_id,
                text);
  return fail(RecorderError::encode(std::move(text)));
}

RecvOutcome stream_failure(client::ClientError error) {
  const sdk::SdkError converted = sdk::from_client_error(std::move(error));
  if (ends_source(converted)) return std::optional<RecordedMessage>{};
  return fail(RecorderError::encode(converted.message()));
}

}  // namespace ovix::recording
