/*
 * Runs one calibration recording on a single thread, from creating its directory to publishing its
 * final manifest. Preparation locks the run, writes a first manifest, opens full.mcap and hands
 * the shared manifest, health record and transform sources to the caller. A polling loop then
 * moves queued frames and transforms into full.mcap and carries out step, finish and abort
 * commands. Manifest changes are made under the shared mutex, while the loop's disk writes use a
 * copy taken there. Losses are collected as warnings and flags instead of stopping the run, and
 * they decide what the manifest says at the end.
 */
#include "sdk/calibration/recording/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "core/codec/json_write.hpp"
#include "mcap/output.hpp"
#include "platform/atomic_write.hpp"
#include "platform/file.hpp"
#include "sdk/calibration/recording/calibration_mcap_writer.hpp"
#include "sdk/calibration/recording/ik_calibration.hpp"
#include "sdk/storage/run_lock.hpp"

namespace ovix::sdk {

void RecordingHealth::note(const std::string& text) { push_unique_locked(warnings_, text); }

void RecordingHealth::note_incomplete(const std::string& text) {
  incomplete.store(true, std::memory_order_release);
  note(text);
}

std::vector<std::string> RecordingHealth::warnings_snapshot() const {
  return sdk::warnings_snapshot(warnings_);
}

void ArrivalIndex::record(const core::EmfPoseArray& frame, std::uint64_t now_ns) {
  std::lock_guard lock(mutex_);
  // A second frame with the same sequence number and timestamp overwrites the earlier arrival
  // time.
  times_[{frame.header.seq, frame.header.timestamp_us}] = now_ns;
}

std::optional<std::uint64_t> ArrivalIndex::arrival(const core::EmfPoseArray& frame) const {
  std::lock_guard lock(mutex_);
  const auto it = times_.find({frame.header.seq, frame.header.timestamp_us});
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

std::string_view tf_topic(TfKind kind) noexcept { return kind == TfKind::Tf ? "tf" : "tf_static"; }

namespace {

template <class T>
std::vector<std::uint8_t> json_bytes(const T& value) {
  const std::string text = core::codec::to_json_text(value);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// One open MCAP file of the run with its three channels.
struct RunFile {
  // The channel ids below were issued by this writer and are meaningful only with it. A step file
  // registers its own three and must not borrow those of full.mcap.
  CalibrationMcapWriter writer;
  std::uint16_t emf = 0;
  std::uint16_t tf = 0;
  std::uint16_t tf_static = 0;

  std::uint16_t channel_of(TfKind kind) const { return kind == TfKind::Tf ? tf : tf_static; }
};

// Files of the run are raw motion data: created only by their owner's reading (0600), as new
// files inside a directory opened without following a link.
constexpr mode_t kRunFileMode = 0600;

// Opens the directory `name` of `dir` (a descriptor or AT_FDCWD), never through a link.
Result<platform::File, std::string> open_real_directory(int dir,
                                                        const std::filesystem::path& name) {
  // O_NOFOLLOW guards just the last path component. The descriptor then pins the directory, so
  // later openat calls reach the same one even if its path is renamed or replaced.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{} is not a real directory", name.string()));
  return platform::File(fd);
}

// The MCAP file `name` made in the directory `dir`; `path` names it in messages.
Result<RunFile, std::string> create_run_file(int dir, const std::string& name,
                                             const std::filesystem::path& path,
                                             std::string_view emf_topic) {
  // O_EXCL makes creation fail when the name is taken, even by a dangling link, so an existing
  // file is never truncated or written through.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kRunFileMode);
  if (fd < 0)
    return fail(fmt::format("failed to create {}: {}", path.string(), std::strerror(errno)));
  auto writer = CalibrationMcapWriter::create_over(
      std::make_unique<mcap::FileOutput>(platform::File(fd)), path);
  if (!writer) {
    ::unlinkat(dir, name.c_str(), 0);
    return fail(writer.error().text());
  }
  // All three channels are registered up front, so a file has them even when no message of a kind
  // arrives.
  auto emf = register_json_channel<core::EmfPoseArray::kSchemaId>(writer->mcap_writer(), emf_topic);
  if (!emf) return fail(emf.error().text());
  auto tf = register_json_channel<core::FrameTransforms::kSchemaId>(writer->mcap_writer(), "tf");
  if (!tf) return fail(tf.error().text());
  auto tf_static =
      register_json_channel<core::FrameTransforms::kSchemaId>(writer->mcap_writer(), "tf_static");
  if (!tf_static) return fail(tf_static.error().text());
  return RunFile{std::move(*writer), *emf, *tf, *tf_static};
}

// Drops slashes at both ends so that the topic has no doubled or leading one: "/glove/" gives
// "glove/emf_poses". Slashes inside the name stay.
std::string trimmed_device_name(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  return std::string(name);
}

// Owns the run's files, descriptors and lock for the life of the thread. The manifest and health
// objects are shared with the caller after the handoff, so from then on the manifest is touched
// only under its mutex.
class RecordingWriter {
 public:
  explicit RecordingWriter(RecordingWriterInputs inputs) : in_(std::move(inputs)) {}

  // The loop needs the open full.mcap that only a successful preparation leaves behind. The file
  // is closed before the lock goes, so the run is still held while its data is being completed.
  // Both last calls do nothing if finish_run has already done them.
  void run() {
    if (prepare()) loop();
    full_.reset();
    release_lock();
  }

 private:
  bool abandoned() const { return in_.abandoned->load(std::memory_order_acquire); }

  // Preparation; false when the thread ends with it.
  bool prepare() {
    // The second argument of prepare_failed marks the border in this sequence: false up to the
    // first manifest, where the directory is worthless and goes, true from the creation of
    // full.mcap on, where it may be kept for inspection.
    const CalibrationRecordingConfig& config = in_.config;
    std::filesystem::path root;
    if (config.recordings_root) {
      root = *config.recordings_root;
    } else {
      auto resolved = default_recordings_root();
      if (!resolved) return prepare_failed(std::move(resolved.error()), false);
      root = std::move(*resolved);
    }
    auto dir = allocate_run_directory(root, config.source, config.handedness);
    if (!dir) return prepare_failed(std::move(dir.error()), false);
    run_dir_ = dir->path;
    run_id_ = dir->run_id;
    // From here on the run's files are created relative to this descriptor, not by path.
    auto run_fd = open_real_directory(AT_FDCWD, run_dir_);
    if (!run_fd) return prepare_failed(std::move(run_fd.error()), false);
    run_fd_ = std::move(*run_fd);
    // The lock comes before the first manifest is written, so no reader can find an unfinished
    // manifest of a live run without a holder.
    auto lock = hold_run_lock(run_dir_);
    if (!lock) {
      return prepare_failed(fmt::format("failed to lock calibration run {}: {}", run_dir_.string(),
                                        lock.error().message()),
                            false);
    }
    lock_.emplace(std::move(*lock));

    HandModelRunInputs run;
    run.run_id = run_id_;
    run.started_at = calibration_rfc3339_now();
    run.sdk_user_id = config.sdk_user_id;
    run.device_type = config.device_type;
    run.device_sn = config.serial;
    run.handedness = config.handedness;
    run.device_name = config.device_name;
    run.source = std::string(recording_source_name(config.source));
    // Until this point manifest_ is null, which is how prepare_failed knows that there is nothing
    // to mark.
    manifest_ = std::make_shared<SharedManifest>();
    manifest_->manifest = new_hand_model_calibration_manifest(run);
    health_ = std::make_shared<RecordingHealth>();

    // An existing "steps" is accepted here because the open that follows rejects it unless it is a
    // real directory.
    if (::mkdirat(run_fd_.fd(), "steps", 0700) != 0 && errno != EEXIST) {
      return prepare_failed(fmt::format("failed to create {}: {}", (run_dir_ / "steps").string(),
                                        std::strerror(errno)),
                            false);
    }
    auto steps_fd = open_real_directory(run_fd_.fd(), "steps");
    if (!steps_fd)
      return prepare_failed(
          fmt::format("{} is not a real directory", (run_dir_ / "steps").string()), false);
    steps_fd_ = std::move(*steps_fd);
    // No mutex is needed yet: the manifest is not shared with another thread before the handoff.
    if (auto ok = write_calibration_manifest(manifest_->manifest, run_fd_.fd(), run_dir_); !ok) {
      return prepare_failed(std::move(ok.error()), false);
    }
    if (abandoned())
      return prepare_failed("calibration recording preparation was abandoned", false);

    emf_topic_ = trimmed_device_name(config.device_name) + "/emf_poses";
    auto full = create_run_file(run_fd_.fd(), "full.mcap", run_dir_ / "full.mcap", emf_topic_);
    if (!full) return prepare_failed(std::move(full.error()), true);
    full_.emplace(std::move(*full));
    mcap::TextMap meta{{"run_id", run_id_},
                       {"source", std::string(recording_source_name(config.source))},
                       {"handedness", config.handedness},
                       {"privacy", "raw_motion_data"}};
    if (auto ok = full_->writer.write_metadata("calibration_recording", std::move(meta)); !ok) {
      return prepare_failed(ok.error().text(), true);
    }

    std::unique_ptr<TfSource> tf;
    std::unique_ptr<TfSource> tf_static;
    if (config.target) {
      // Transforms of another glove would be recorded under this run's serial, so a mismatch ends
      // the preparation.
      if (config.target->serial != config.serial) {
        return prepare_failed(
            fmt::format("calibration recording target SN mismatch: expected {}, got {}",
                        config.serial, config.target->serial),
            true);
      }
      for (TfKind kind : {TfKind::Tf, TfKind::TfStatic}) {
        if (abandoned())
          return prepare_failed("calibration recording preparation was abandoned", true);
        auto source = config.target->subscribe(tf_topic(kind));
        // A failed subscription is not fatal. Its source stays null, the run is marked incomplete
        // and the other topic is still tried, so a run may record with one transform topic or
        // none.
        if (!source) {
          health_->note_incomplete(fmt::format("failed to subscribe to target device /{}: {}",
                                               tf_topic(kind), source.error().message()));
          continue;
        }
        (kind == TfKind::Tf ? tf : tf_static) = std::move(*source);
      }
    }
    if (abandoned()) return prepare_failed("calibration recording preparation was abandoned", true);

    RecordingHandoff handoff{run_dir_, run_id_,       manifest_,
                             health_,  std::move(tf), std::move(tf_static)};
    // Two signals are sent in order: the handoff carries the run, and ready follows only if the
    // handoff arrived and the caller has not given up. If either fails, nobody will drive the run,
    // so the file is closed and the directory removed.
    const bool delivered = in_.handoff.send(HandoffResult(std::move(handoff))).has_value();
    const bool ready = delivered && !abandoned() && in_.ready.send(true).has_value();
    if (!delivered || !ready || abandoned()) {
      full_.reset();
      remove_run_directory();
      return false;
    }
    return true;
  }

  // A failed preparation: the run directory stays only for failures from full.mcap on,
  // reported to a caller still waiting; a kept directory's manifest is marked "partial".
  bool prepare_failed(std::string error, bool from_full_mcap) {
    // Read once, so that marking, keeping and reporting all follow the same answer even if the
    // caller gives up meanwhile.
    const bool gone = abandoned();
    if (!gone && manifest_) {
      CalibrationManifest copy;
      {
        // The lock covers the change and the copy, not the disk write that follows.
        std::lock_guard lock(manifest_->mutex);
        CalibrationManifest& m = manifest_->manifest;
        m.status = "partial";
        m.full_recording.complete = false;
        m.ended_at = calibration_rfc3339_now();
        if (std::find(m.warnings.begin(), m.warnings.end(), error) == m.warnings.end())
          m.warnings.push_back(error);
        copy = m;
      }
      if (from_full_mcap) (void)write_calibration_manifest(copy, run_fd_.fd(), run_dir_);
    }
    full_.reset();
    // Example: a serial mismatch with a waiting caller gives keep = true, and the directory stays
    // if the send succeeds. If the receiver has gone, delivered is false and the directory is
    // removed after all, since nobody learned of it.
    const bool keep = from_full_mcap && !gone;
    const bool delivered =
        !gone && in_.handoff.send(HandoffResult(fail(PreparationFailure{error, keep}))).has_value();
    // run_dir_ is empty when allocation itself failed, and then there is nothing to remove.
    if (!run_dir_.empty() && (!keep || !delivered)) remove_run_directory();
    return false;
  }

  // The run is over (finished, aborted or given up): its lock file goes, then the lock.
  void release_lock() {
    // Makes a second call harmless, as when run() follows finish_run.
    if (!lock_) return;
    ::unlinkat(run_fd_.fd(), std::string(kRunLockFileName).c_str(), 0);
    // Unlocking comes after the unlink: the other way round, the unlink could delete a lock file
    // that another process had just taken.
    lock_.reset();
  }

  void remove_run_directory() {
    // Removal is best effort: the error code form keeps a failure from throwing out of the thread,
    // and the result is dropped.
    std::error_code ec;
    std::filesystem::remove_all(run_dir_, ec);
  }

  // Each round takes at most one command and then a bounded batch of items. Finish, Abort,
  // abandonment or the closing of both queues ends it; only Finish writes a final manifest.
  void loop() {
    bool commands_open = true;
    bool frames_open = true;
    while (true) {
      if (abandoned()) {
        // The caller gave up before it took the prepared run: nothing of it stays.
        full_.reset();
        remove_run_directory();
        return;
      }
      bool worked = false;
      if (commands_open) {
        auto command = in_.commands.try_recv();
        if (command) {
          worked = true;
          if (auto* step = std::get_if<WriteStepCommand>(&*command)) {
            // The command brings its own frames and transforms, so the step does not depend on how
            // far the item queue has been written to full.mcap.
            write_step(*step);
          } else if (auto* finish = std::get_if<FinishCommand>(&*command)) {
            finish_run(*finish);
            return;
          } else {
            return;  // Abort: full.mcap is completed by the writer's release, without a sync
          }
        } else if (command.error().code == base::channel::ChannelErrc::Closed) {
          commands_open = false;
        }
      }
      if (frames_open) {
        // The cap lets a steady stream of frames delay a waiting command or an abandon check by no
        // more than 256 items.
        for (int i = 0; i < 256; ++i) {
          auto item = in_.frames.try_recv();
          if (!item) {
            if (item.error().code == base::channel::ChannelErrc::Closed) frames_open = false;
            break;
          }
          worked = true;
          write_item(*item);
        }
      }
      if (!commands_open && !frames_open) return;
      // Sleeps only when neither queue gave anything, so a backlog is worked off without pauses.
      if (!worked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void write_item(const RecordingItem& item) {
    Result<void, CalibrationMcapError> written;
    // Frames are encoded here, while transforms arrive with their JSON ready. The arrival time
    // serves as both time arguments of the message.
    if (const auto* emf = std::get_if<EmfFrameItem>(&item)) {
      const std::vector<std::uint8_t> bytes = json_bytes(emf->frame);
      written = full_->writer.write_message(full_->emf, emf->time_ns, emf->time_ns, bytes);
    } else {
      const auto& tf = std::get<TfItem>(item);
      written = full_->writer.write_message(full_->channel_of(tf.kind), tf.message.time_ns,
                                            tf.message.time_ns, tf.message.json);
    }
    if (!written)
      health_->note_incomplete("failed to write full.mcap message: " + written.error().text());
  }

  // Writes the step file; the window [start, end] of its frames, or the error.
  Result<std::pair<std::uint64_t, std::uint64_t>, std::string> write_step_file(
      const WriteStepCommand& step, std::filesystem::path& temp) {
    const std::filesystem::path target = run_dir_ / step.file;
    // Only the last component is used with steps_fd_: "steps/007-pinch_ring.mcap" becomes
    // "007-pinch_ring.mcap", placed in the pinned steps directory.
    const std::string target_name = target.filename().string();
    struct stat st {};
    // Looks at the name itself, so even a dangling link counts as taken. This early test saves the
    // work; the rename below enforces the rule again.
    if (::fstatat(steps_fd_.fd(), target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail("calibration step file already exists: " + target.string());
    }
    const std::string temp_name = step_temporary_name(step.index, step.pose_name);

    struct Entry {
      std::uint64_t time;
      // Order among entries of equal time: 0 for tf_static, 1 for frames, 2 for tf. At time 100 a
      // reader thus meets the static baseline first, then the frame, then the moving transform.
      int tie;
      std::uint16_t channel;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Entry> entries;
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
    std::vector<std::uint64_t> frame_times;
    for (const core::EmfPoseArray& frame : step.frames) {
      // A frame without a recorded arrival is given the current time, which can stretch the
      // window's end up to now.
      const std::uint64_t t = in_.arrivals->arrival(frame).value_or(recording_now_ns());
      frame_times.push_back(t);
      // Arrivals 300, 100 and 200 give the window [100, 300]; the frames need not come in time
      // order.
      start = std::min(start, t);
      end = std::max(end, t);
    }
    // Without frames the window is one instant; otherwise start would keep its sentinel UINT64_MAX
    // and lie after end.
    if (step.frames.empty()) start = end = recording_now_ns();

    auto file =
        create_run_file(steps_fd_.fd(), temp_name, target.parent_path() / temp_name, emf_topic_);
    if (!file) return fail(std::move(file.error()));
    // Set only once the file exists: any failure from here on leaves temp filled, which tells
    // write_step what to unlink.
    temp = target.parent_path() / temp_name;
    mcap::TextMap meta{{"index", std::to_string(step.index)},
                       {"pose_name", step.pose_name},
                       {"effective_window_start_ns", std::to_string(start)},
                       {"effective_window_end_ns", std::to_string(end)}};
    if (auto ok = file->writer.write_metadata("calibration_step", std::move(meta)); !ok) {
      return fail(ok.error().text());
    }
    for (std::size_t i = 0; i < step.frames.size(); ++i) {
      entries.push_back({frame_times[i], 1, file->emf, json_bytes(step.frames[i])});
    }
    for (const TfMessage& m : step.tf) entries.push_back({m.time_ns, 2, file->tf, m.json});
    for (const TfMessage& m : step.tf_static)
      entries.push_back({m.time_ns, 0, file->tf_static, m.json});
    // The sort is stable, so messages of equal time and rank keep the order in which the command
    // listed them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.time != b.time ? a.time < b.time : a.tie < b.tie;
    });
    for (const Entry& e : entries) {
      if (auto ok = file->writer.write_message(e.channel, e.time, e.time, e.bytes); !ok) {
        return fail(ok.error().text());
      }
    }
    // The file is completed under its temporary name, so the final name never shows a half-written
    // step.
    if (auto ok = std::move(file->writer).finish(); !ok) return fail(ok.error().text());
    // KeepExisting makes the rename fail if the target has appeared since the check above, instead
    // of replacing it.
    if (const int e =
            platform::rename_file_at(steps_fd_.fd(), temp_name.c_str(), steps_fd_.fd(),
                                     target_name.c_str(), platform::Overwrite::KeepExisting);
        e != 0) {
      return fail(fmt::format("failed to rename {}: {}", temp.string(), std::strerror(e)));
    }
    // The temporary name is gone, so there is nothing left to clean up. A failed sync after this
    // is only a warning and the step still counts as written.
    temp.clear();
    // The rename reaches the disk with the folder.
    if (::fsync(steps_fd_.fd()) != 0)
      health_->note("failed to sync " + (run_dir_ / "steps").string() + ": " +
                    std::strerror(errno));
    return std::pair{start, end};
  }

  // The content checks of a written step; false when one failed (each failure is noted).
  bool check_step(const WriteStepCommand& step, std::uint64_t start) {
    const std::string& pose = step.pose_name;
    bool ok = true;
    const auto warn = [&](std::string text) {
      health_->note("calibration step " + pose + " " + text);
      ok = false;
    };
    std::size_t tf_edges = 0;
    std::set<std::string> children;
    for (const TfMessage& m : step.tf) {
      for (const auto& t : m.value.transforms) {
        ++tf_edges;
        children.insert(t.child_frame_id);
      }
    }
    std::size_t baseline_edges = 0;
    std::set<std::string> parents;
    for (const TfMessage& m : step.tf_static) {
      // Only static transforms known when the window opened form the baseline: with start 100, a
      // message at 80 counts and one at 120 does not, though both are in the file.
      if (m.time_ns > start) continue;
      for (const auto& t : m.value.transforms) {
        ++baseline_edges;
        parents.insert(t.parent_frame_id);
      }
    }
    if (step.tf.empty()) warn("has no /tf messages in its effective frame window");
    // An empty tf list triggers this warning as well as the one before it; a list of messages
    // without transforms triggers just this one.
    if (tf_edges == 0) warn("has no transform edges in its /tf messages");
    if (step.tf_static.empty()) warn("has no /tf_static baseline");
    if (baseline_edges == 0) warn("has no transform edges in its /tf_static baseline");
    std::vector<std::string> missing;
    // Each frame moved by tf must be the parent of some baseline edge. If tf moves "wrist" and the
    // baseline has wrist to palm, all is well; a moved "tool" without a static edge is reported.
    // The set lists each name once, in sorted order.
    for (const std::string& child : children) {
      if (!parents.contains(child)) missing.push_back(child);
    }
    if (!missing.empty())
      warn(fmt::format("is missing /tf_static edges rooted at: {}", fmt::join(missing, ", ")));
    return ok;
  }

  // The manifest gets an entry whether or not the file was written, so a failed step stays visible
  // with its attempts and frame counts. It then has the current time for both ends and is
  // incomplete.
  void write_step(const WriteStepCommand& step) {
    std::filesystem::path temp;
    auto window = write_step_file(step, temp);
    StepManifest entry;
    entry.index = step.index;
    entry.pose_name = step.pose_name;
    entry.file = step.file;
    entry.attempts = step.attempts;
    entry.discarded_frames = step.discarded_frames;
    entry.effective_frames = step.frames.size();
    if (window) {
      entry.started_at = rfc3339_of_ns(window->first);
      entry.ended_at = rfc3339_of_ns(window->second);
      entry.complete = check_step(step, window->first);
    } else {
      if (!temp.empty()) ::unlinkat(steps_fd_.fd(), temp.filename().c_str(), 0);
      // Uses note, not note_incomplete: a lost step file says nothing about full.mcap.
      health_->note("failed to write calibration step " + step.pose_name + ": " + window.error());
      entry.started_at = entry.ended_at = calibration_rfc3339_now();
      entry.complete = false;
    }
    CalibrationManifest copy;
    {
      std::lock_guard lock(manifest_->mutex);
      upsert_step(manifest_->manifest, std::move(entry));
      // The list is replaced by the full snapshot, which already holds the warnings noted for this
      // step.
      manifest_->manifest.warnings = health_->warnings_snapshot();
      manifest_->manifest.full_recording.complete = !health_->incomplete.load();
      copy = manifest_->manifest;
    }
    if (auto ok = write_calibration_manifest(copy, run_fd_.fd(), run_dir_); !ok) {
      // The copy is already made, so this warning reaches the disk only with the next manifest
      // that is written.
      health_->note("failed to publish calibration manifest after step: " + ok.error());
    }
  }

  void finish_run(FinishCommand& finish) {
    // The loop looks at commands before items, so items may still be queued when Finish is taken;
    // they are written before the file is closed.
    while (true) {
      auto item = in_.frames.try_recv();
      if (!item) break;
      write_item(*item);
    }
    mcap::TextMap meta{{"finalized_at", calibration_rfc3339_now()}};
    if (auto ok = full_->writer.write_metadata("calibration_recording_final", std::move(meta));
        !ok) {
      health_->note_incomplete("failed to write full.mcap final metadata: " + ok.error().text());
    }
    FinishReply reply = fail(std::string("full.mcap was not finished"));
    // Finishing comes before the manifest update, so a failure here is already in the incomplete
    // flag and warnings that finish_manifest receives.
    auto finished = std::move(full_->writer).finish();
    full_.reset();
    if (finished) {
      reply = *finished;
    } else {
      health_->note_incomplete("failed to finalize full.mcap: " + finished.error().text());
      reply = fail(finished.error().text());
    }
    CalibrationManifest copy;
    {
      std::lock_guard lock(manifest_->mutex);
      finish_manifest(manifest_->manifest, finish.status, calibration_rfc3339_now(),
                      health_->incomplete.load(), health_->warnings_snapshot(), finish.output);
      copy = manifest_->manifest;
    }
    if (auto ok = write_calibration_manifest(copy, run_fd_.fd(), run_dir_); !ok) {
      // No manifest follows this one, so the warning stays in the shared health object.
      health_->note("failed to publish final calibration manifest: " + ok.error());
    }
    // The lock is released before the reply, so a caller that has the reply no longer finds the
    // run held by this thread. The reply reports on full.mcap alone; a manifest that could not be
    // published does not change it.
    release_lock();
    if (finish.reply) (void)finish.reply->send(std::move(reply));
  }

  RecordingWriterInputs in_;
  std::filesystem::path run_dir_;
  platform::File run_fd_;    // the run directory, opened without following a link
  platform::File steps_fd_;  // its steps/ directory
  // Held from before the run's first manifest until the run is over: a manifest that still says
  // "recording" while nobody holds it belongs to a run whose process ended without finishing it.
  std::optional<platform::LockFile> lock_;
  std::string run_id_;
  std::string emf_topic_;
  std::shared_ptr<SharedManifest> manifest_;
  std::shared_ptr<RecordingHealth> health_;
  // Filled by prepare and emptied when the file is finished or given up; write_item uses it
  // unchecked, so no item may be written after the reset.
  std::optional<RunFile> full_;
};

}  // namespace

std::vector<std::uint8_t> json_bytes_of(const core::EmfPoseArray& frame) {
  return json_bytes(frame);
}
std::vector<std::uint8_t> json_bytes_of(const core::FrameTransforms& transforms) {
  return json_bytes(transforms);
}

// Blocks the calling thread for the whole run; results travel through the channels in the inputs.
void run_calibration_recording(RecordingWriterInputs inputs) {
  RecordingWriter writer(std::move(inputs));
  writer.run();
}

}  // namespace ovix::sdk
