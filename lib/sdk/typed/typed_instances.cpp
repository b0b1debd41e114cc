// The typed routines of the SDK's subscriptions and of the device handle's observation and
// asynchronous SET, compiled together once here for every type (the subscriptions for the whole
// type table, the others for the typed instance set), one shard of the types per compilation (see
// core/schema/shard.hpp). One file, so that the type table is parsed once per shard for all of
// them. The typed waits of sdk/typed/sub_wait.hpp are not among them: no command runs them.

#include <cstdint>
#include <tuple>

#include "client/typed/instance_set.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "sdk/subscription_hub/subscription_impl.hpp"
#include "sdk/typed/typed_routines_impl.hpp"

namespace ovix::sdk {

OVIX_SHARD_INSTANCES(EmitSubscriptions, &Subscription<T>::try_recv, &Subscription<T>::try_recv_into,
                     &Subscription<T>::decode, &Subscription<T>::decode_into, &subscribe_virtual<T>,
                     &subscribe_virtual_global_typed<T>, &subscribe_contribution<T>);

// The receive that waits (`Subscription<T>::recv`, a coroutine for each type) only for the types
// that some program awaits: the calibrations, the SDK's own waits, the command line's streams
// and the typed-subscription bench. A wait on another type adds the type here (its program does
// not link otherwise).
// The list is laid out by hand: the formatter would wrap it as one expression.
// clang-format off
#define OVIX_INTERNAL_AWAITED_TYPES(X)                                                     \
  X(std::uint32_t) X(EmfRawData) X(EmfPoseArray) X(FrameTransforms) X(HandJointAngles)    \
  X(ImuData) X(JointDiagnosticsFrame) X(JointStateFrame) X(TactileFrame)
// clang-format on
OVIX_SHARD_INSTANCES(EmitWaits, &Subscription<T>::recv);

// The members of the typed instance set in this shard.
template <class T, bool = core::shard::in_this_shard<T>&& client::kInTypedInstanceSet<T>>
struct EmitTypedRoutines {};
template <class T>
struct EmitTypedRoutines<T, true> {
  static const decltype(std::make_tuple(&observe_published<T>, &subscribe_global<T>,
                                        &set_async<T>)) functions;
};
template <class T>
const decltype(std::make_tuple(&observe_published<T>, &subscribe_global<T>,
                               &set_async<T>)) EmitTypedRoutines<T, true>::functions{
    &observe_published<T>, &subscribe_global<T>, &set_async<T>};

using namespace ::ovix::core;  // the type names of the lists below
#define OVIX_INTERNAL_EMIT(T)           \
  template struct EmitSubscriptions<T>; \
  template struct EmitTypedRoutines<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT
#define OVIX_INTERNAL_EMIT(T) template struct EmitWaits<T>;
OVIX_INTERNAL_AWAITED_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT
#undef OVIX_INTERNAL_AWAITED_TYPES

// The firmware transfer writes its chunks with the asynchronous SET too, though the chunk type
// never travels as a topic.
template <class T, bool = core::shard::in_this_shard<T>>
struct EmitSetAsync {};
template <class T>
struct EmitSetAsync<T, true> {
  static const decltype(&set_async<T>) function;
};
template <class T>
const decltype(&set_async<T>) EmitSetAsync<T, true>::function = &set_async<T>;
template struct EmitSetAsync<UpgradeDataRequest>;

}  // namespace ovix::sdk
