/*
 * Turns forward-kinematics snapshots into skeleton and fingertip messages, one per trigger at
 * most. Each factory builds a `SnapshotHandler`, which fixes its wrist frame at construction; on a
 * trigger it asks `fresh_snapshot` for a snapshot from the shared store and passes it to its
 * emitter. The sequence number last emitted lives in the handler, so the two topics advance
 * independently over the same store. A skeleton carries the snapshot's sequence number, while tip
 * poses carry a count of their own.
 */
#include "sdk/device/glove/handlers/skeleton.hpp"

#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/shared.hpp"

namespace ovix::sdk::glove {
namespace {

constexpr std::string_view kSkeletonTarget =
    "ovix_sdk::devices::ovix_glove::handlers::hand_skeleton";
constexpr std::string_view kTipPosesTarget = "ovix_sdk::devices::ovix_glove::handlers::tip_poses";

// The snapshot to emit now, or none (not yet there, or already emitted): the latest at first,
// then the one after the last emitted, which is this trigger's own unless frames were lost.
template <class Texts>
std::shared_ptr<const algorithms::FkSnapshot> fresh_snapshot(const HandlerContext& ctx,
                                                             std::optional<std::uint32_t>& last) {
  const auto& share = algorithms::fk_snapshot_share();
  auto snapshot = last ? share.next_after(ctx.serial, *last) : share.get(ctx.serial);
  // `last` is left alone here, so the next trigger simply tries again.
  if (!snapshot) {
    OVIX_LOG_DEBUG(Texts::kTarget, "{}: FK snapshot not yet available, skipping frame",
                   Texts::kName);
    return nullptr;
  }
  if (last) {
    // With nothing newer in the share, `next_after` returns the latest snapshot, which may be the
    // one already emitted. The lag is counted before the line is logged, so whoever sees the line
    // can already read the count.
    if (*last == snapshot->seq) {
      record_subscription_lag(ctx.serial, ctx.topic, 1);
      OVIX_LOG_DEBUG(Texts::kTarget, "{}: duplicate trigger for share seq={}, skipping",
                     Texts::kName, snapshot->seq);
      return nullptr;
    }
    // Unsigned subtraction stays right across the 32-bit wrap: from 0xFFFFFFFF to 0 is an advance
    // of 1. A sequence that starts again, say 5001 to 3, gives a huge number here, but only the
    // log line depends on it and the snapshot is still emitted.
    const std::uint32_t advanced = snapshot->seq - *last;
    if (advanced != 1) {
      OVIX_LOG_DEBUG(Texts::kTarget,
                     "{}: share advanced {} frames since last emit (seq {} → {}), consumer lag",
                     Texts::kName, advanced, *last, snapshot->seq);
    }
  }
  last = snapshot->seq;
  return snapshot;
}

// Compile-time texts for the templates: `fresh_snapshot` reads `kTarget` and `kName`,
// `SnapshotHandler` reads `kLoop`.
struct SkeletonTexts {
  static constexpr std::string_view kTarget = kSkeletonTarget;
  static constexpr std::string_view kName = "hand_skeleton";
  static constexpr HandlerTexts kLoop{kSkeletonTarget, "hand_skeleton handler lagged {} messages",
                                      "hand_skeleton handler: source closed"};
};
struct TipTexts {
  static constexpr std::string_view kTarget = kTipPosesTarget;
  static constexpr std::string_view kName = "tip_poses";
  static constexpr HandlerTexts kLoop{kTipPosesTarget, "tip_poses handler lagged {} messages",
                                      "tip_poses handler: source closed"};
};

struct SkeletonEmit {
  core::HandSkeleton skeleton;  // built again in its own storage for every snapshot
  // The message is reused, so any field `skeleton_into` does not write keeps its value from the
  // snapshot before.
  OutputBytes operator()(const algorithms::FkSnapshot& snapshot, std::string_view frame) {
    skeleton_into(snapshot, frame, skeleton);
    return output_of(skeleton);
  }
};
struct TipEmit {
  std::uint32_t published = 0;  // the task's own message count
  OutputBytes operator()(const algorithms::FkSnapshot& snapshot, std::string_view frame) {
    // Incremented before use, so the first message is number 1. Skipped triggers never get here
    // and leave no gap in the numbering.
    return output_of(tip_poses_of(snapshot, frame, ++published));
  }
};

// A trigger-and-read handler: each trigger emits the device's latest snapshot once.
template <class Texts, class Emit>
class SnapshotHandler {
 public:
  static constexpr HandlerTexts kTexts = Texts::kLoop;
  static constexpr Intake kIntake = Intake::EachMessage;

  // The side is read once per handler, so a missing or bad `hand_side` warns once and not on every
  // trigger. The frame is a view of a literal and does not depend on the parameters staying alive.
  explicit SnapshotHandler(const HandlerContext& ctx)
      : ctx_(ctx), frame_(wrist_frame_of(hand_side_from_dep_params(ctx.params).side)) {}

  // The message content is ignored; its arrival is the trigger. An empty result means nothing is
  // emitted for it.
  OutputBytes on_message(const HubMessage&) {
    auto snapshot = fresh_snapshot<Texts>(ctx_, last_);
    if (!snapshot) return std::nullopt;
    return emit_(*snapshot, frame_);
  }

 private:
  HandlerContext ctx_;
  std::string_view frame_;
  std::optional<std::uint32_t> last_;
  Emit emit_;
};

}  // namespace

void skeleton_into(const algorithms::FkSnapshot& snapshot, std::string_view frame,
                   core::HandSkeleton& out) {
  out.header.seq = snapshot.seq;
  out.header.timestamp_us = snapshot.timestamp_us;
  out.header.frame_id.assign(frame);
  double sum = 0;
  for (double c : snapshot.finger_confidence) sum += c;
  out.joints.resize(snapshot.links.size());
  for (std::size_t i = 0; i < snapshot.links.size(); ++i) {
    double confidence = 0;
    // Link 0 gets the mean of the finger confidences: 1 and four times 0.5 give 3 / 5 = 0.6. Links
    // 1 to 20 belong to the fingers in runs of four, so links 1 to 4 use entry 0, link 5 entry 1
    // and link 20 entry 4. Later links keep 0.
    if (i == 0) {
      confidence = sum / 5.0;
    } else if (i <= 20) {
      confidence = snapshot.finger_confidence[(i - 1) / 4];
    }
    core::SkeletonJoint& joint = out.joints[i];
    joint.name.assign(snapshot.links[i].first);
    joint.pose = snapshot.links[i].second;
    joint.confidence = static_cast<float>(confidence);
  }
}

core::FingertipPoses tip_poses_of(const algorithms::FkSnapshot& snapshot, std::string_view frame,
                                  std::uint32_t seq) {
  core::FingertipPoses out;
  out.header = {seq, snapshot.timestamp_us, std::string(frame)};
  out.poses.reserve(snapshot.tips.size());
  for (std::size_t i = 0; i < snapshot.tips.size(); ++i) {
    // Tips past the fifth have no finger confidence to read; they are still emitted, with 0.
    const double confidence = i < 5 ? snapshot.finger_confidence[i] : 0.0;
    out.poses.push_back({snapshot.tips[i], static_cast<float>(confidence)});
  }
  return out;
}

VirtualHandlerSpawnFn hand_skeleton_handler() {
  return input_handler("hand_skeleton", 16, [](const HandlerContext& ctx) {
    return SnapshotHandler<SkeletonTexts, SkeletonEmit>(ctx);
  });
}

VirtualHandlerSpawnFn tip_poses_handler() {
  return input_handler("tip_poses", 16, [](const HandlerContext& ctx) {
    return SnapshotHandler<TipTexts, TipEmit>(ctx);
  });
}

}  // namespace ovix::sdk::glove
