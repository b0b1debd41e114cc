/*
 * Trains the baseline network on recorded bags and publishes it together with the per-taxel
 * statistics. The bags become matrices of states, pressures and presence flags; the states are
 * standardised, the rows split and the network fitted, and then thresholds, mask and offsets are
 * computed over all rows. mu() and sigma() belong to the network's latest forward pass, so they
 * are read before the next one. One generator with a fixed seed orders the rows, while another
 * supplies weights and noise. The results are written to staging files before older model files
 * are moved aside.
 */
#include "tactile_calibrator/train.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "base/log/log.hpp"
#include "platform/file.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/loader.hpp"
#include "tactile_calibrator/mlp.hpp"

namespace ovix::tactile {
namespace {

namespace fs = std::filesystem;
using Matrix = RowMatrix<float>;

constexpr std::string_view kLogTarget = "ovix_tactile_calibrator::train";
constexpr std::size_t kMinRows = 100;
constexpr std::size_t kBatch = 512;
constexpr std::size_t kChunk = 1024;
constexpr std::int32_t kPatience = 20;
constexpr float kImprovement = 1e-7f;
// The noise is added to standardised states, so it is a fraction of a column's deviation: 0.1 on a
// joint with deviation 0.5 rad is 0.05 rad.
constexpr float kInputNoise = 0.1f;
// Added to each state column's standard deviation, which then is at least the floor (radians
// for positions, radians per second for velocities).
constexpr double kStdEpsilon = 1e-8;
constexpr double kMinStateStd = 0.001;
// The share of the rows held out for validation (at least one row).
constexpr double kValidationShare = 0.1;
// The spread head's initial sigma, in pressure units.
constexpr float kInitialSigma = 0.2f;
// A taxel's z threshold: its 99th percentile of the training rows' z, at least 1.5, plus 0.5.
constexpr float kThresholdQuantile = 0.99f;
constexpr float kMinThresholdQuantile = 1.5f;
constexpr float kThresholdMargin = 0.5f;
// The smallest sigma a z divides by.
constexpr float kMinSigma = 1e-6f;
// A taxel is alive when it was a number in every row and its pressure spans at least this.
constexpr float kMinPressureSpan = 0.01f;
// The bias offset's clamp of the prediction and of each residual, in pressure units.
constexpr float kBiasClamp = 2.0f;

// Row r of the three matrices is the same frame. A 0 in y can be a real pressure or a missing one,
// and only m tells them apart.
struct Rows {
  Matrix x;  // [T, 40]
  Matrix y;  // [T, 744], NaN replaced by 0
  Matrix m;  // [T, 744], 1 where the pressure was a number
};

template <class T>
using Inner = Result<T, ErrorChain>;

ErrorChain message(std::string text) { return ErrorChain::message(std::move(text)); }

// Copies the given rows in the given order, so the result can be changed without touching the
// source. The indices must be in range.
Matrix gather(const Matrix& from, std::span<const std::size_t> rows) {
  Matrix out(static_cast<Eigen::Index>(rows.size()), from.cols());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.row(static_cast<Eigen::Index>(i)) = from.row(static_cast<Eigen::Index>(rows[i]));
  }
  return out;
}

bool all_finite(const ParamSet<float>& set) {
  for (const auto& v : set) {
    for (const float x : v) {
      if (!std::isfinite(x)) return false;
    }
  }
  return true;
}

// Goes over the bags twice: first to count the frames that pass the filters, so that the matrices
// are sized once, then to fill them. A filter that is not set lets all bags through.
Rows assemble(std::span<const TrainingBag> bags, const std::optional<std::string>& hand_side,
              const std::optional<std::string>& label) {
  std::size_t total = 0;
  std::vector<const TrainingBag*> kept;
  for (const TrainingBag& bag : bags) {
    if (hand_side && bag.hand_side != *hand_side) continue;
    if (label && bag.pose_name != *label) continue;
    kept.push_back(&bag);
    total += bag.frames;
  }
  Rows rows;
  const auto n = static_cast<Eigen::Index>(total);
  rows.x.resize(n, static_cast<Eigen::Index>(kStateDim));
  rows.y.resize(n, static_cast<Eigen::Index>(kTactilePixels));
  rows.m.resize(n, static_cast<Eigen::Index>(kTactilePixels));
  Eigen::Index r = 0;
  std::array<double, kJoints> velocity{};
  for (const TrainingBag* bag : kept) {
    for (std::size_t f = 0; f < bag->frames; ++f, ++r) {
      // Positions are stored frame after frame, so frame f begins at f * kJoints.
      const std::span<const double> q(bag->qpos.data() + f * kJoints, kJoints);
      std::optional<JointSample> prev;
      // The first frame of a bag gets no predecessor; otherwise a velocity would be computed
      // across the gap between two recordings.
      if (f > 0)
        prev = JointSample{std::span(bag->qpos.data() + (f - 1) * kJoints, kJoints), bag->t[f - 1]};
      joint_velocity(q, prev, bag->t[f], std::nullopt, velocity);
      for (std::size_t j = 0; j < kJoints; ++j) {
        rows.x(r, static_cast<Eigen::Index>(j)) = static_cast<float>(q[j]);
        rows.x(r, static_cast<Eigen::Index>(kJoints + j)) = static_cast<float>(velocity[j]);
      }
      const float* p = bag->pressure.data() + f * kTactilePixels;
      for (std::size_t c = 0; c < kTactilePixels; ++c) {
        // Only NaN counts as missing. A negative or infinite pressure stays in y and is marked as
        // present.
        const bool present = !std::isnan(p[c]);
        rows.y(r, static_cast<Eigen::Index>(c)) = present ? p[c] : 0.0f;
        rows.m(r, static_cast<Eigen::Index>(c)) = present ? 1.0f : 0.0f;
      }
    }
  }
  return rows;
}

// Writes `bytes` to `temp` (created or truncated, never through a link) and renames it to
// `target`, with the training's contexts.
Inner<void> stage(const fs::path& temp, const fs::path& target, std::span<const std::uint8_t> bytes,
                  const std::function<ErrorChain(IoError)>& on_write_error) {
  int fd;
  do {
    // O_TRUNC drops what an earlier run may have left, and O_NOFOLLOW makes the open fail when the
    // temporary name is a symbolic link. A call interrupted by a signal is repeated.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(
        ErrorChain::context(fmt::format("create {}", temp.string()), IoError::from_errno(errno)));
  platform::File file(fd);
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (std::error_code ec = file.write_all(view))
    return fail(on_write_error(IoError::from_code(ec)));
  file.close();
  // Both names are in the same folder, so the rename replaces the target in one step and a reader
  // finds the old content or the new, not a mixture.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(ErrorChain::context(fmt::format("rename {} → {}", temp.string(), target.string()),
                                    IoError::from_errno(errno)));
  }
  return {};
}

Inner<Bytes> read_staged(const fs::path& path, std::string_view what) {
  // The bytes to publish are read back from the staging file, with a size limit, and not taken
  // from the buffers they were written from.
  auto bytes = read_artifact(path, kDataFileLimit);
  if (!bytes) {
    return fail(ErrorChain::context(fmt::format("read staged {} {}", what, path.string()),
                                    std::move(bytes.error())));
  }
  return std::move(*bytes);
}

// Moves the older model files aside under a name with the time. A failure is logged and does not
// stop the publication.
void back_up(const fs::path& out_dir, std::int64_t seconds) {
  for (const std::string_view name : {kContactNpz, kContactSafetensors, kContactJson}) {
    const fs::path old = out_dir / name;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as an
    // existing file.
    if (!fs::exists(fs::symlink_status(old, ec))) continue;
    fs::path backup = out_dir / fmt::format("{}.bak.{}", name, seconds);
    // A rename would replace an older backup from the same second, so a free name is searched:
    // name.bak.100, then name.bak.100.1, then name.bak.100.2.
    for (std::uint64_t k = 1; fs::exists(fs::symlink_status(backup, ec)); ++k) {
      backup = out_dir / fmt::format("{}.bak.{}.{}", name, seconds, k);
    }
    fs::rename(old, backup, ec);
    if (ec) {
      OVIX_LOG_WARN(kLogTarget, "tactile train: backup {} -> {} failed: {}", old.string(),
                    backup.string(), IoError::from_code(ec).text());
    }
  }
}

using Say = std::function<void(std::string)>;

// The arguments and every bag against the training contract.
Inner<void> check_inputs(std::span<const TrainingBag> bags, std::uint32_t max_epoch) {
  if (bags.empty()) return fail(message("no bags provided"));
  if (max_epoch == 0) return fail(message("max_epoch must be >= 1"));
  // All bags are checked, also those the filters will drop later. The index in the message counts
  // from 0.
  for (std::size_t i = 0; i < bags.size(); ++i) {
    if (auto v = validate_bag(bags[i]); !v) {
      return fail(
          message(fmt::format("bag {} fails the training contract: {}", i, v.error().message())));
    }
  }
  return {};
}

// The filtered rows: at least `kMinRows`, every state finite.
Inner<Rows> load_rows(std::span<const TrainingBag> bags,
                      const std::optional<std::string>& hand_side_filter,
                      const std::optional<std::string>& label_filter, const Say& say) {
  Rows rows = assemble(bags, hand_side_filter, label_filter);
  const auto t_rows = static_cast<std::size_t>(rows.x.rows());
  // The limit applies to the frames left after filtering, so valid bags can still fail here when a
  // filter matches few of them or none.
  if (t_rows < kMinRows)
    return fail(message(fmt::format("only {} frames after filtering — need ≥100", t_rows)));
  say(fmt::format("loaded T={}  bags={}", t_rows, bags.size()));
  // A position or velocity that does not fit a float would make every statistic NaN.
  for (Eigen::Index j = 0; j < rows.x.cols(); ++j) {
    if (!rows.x.col(j).allFinite())
      return fail(message(fmt::format("state column {} is not finite", j)));
  }
  return rows;
}

// Each state column's mean and deviation (in double precision) into `params`, and the column
// standardised with them (in single precision).
void standardise(Matrix& x, ContactParams& params) {
  // The statistics cover all rows, because the split into training and validation comes later.
  // Rows must not be empty, which load_rows ensures.
  const auto t_rows = static_cast<std::size_t>(x.rows());
  params.state_mean.assign(kStateDim, 0.0);
  params.state_std.assign(kStateDim, 0.0);
  for (std::size_t j = 0; j < kStateDim; ++j) {
    // This is a view into x and not a copy, so both sums must be finished before the column is
    // overwritten below.
    const auto col = x.col(static_cast<Eigen::Index>(j));
    double sum = 0.0;
    for (Eigen::Index r = 0; r < col.size(); ++r) sum += col(r);
    const double mean = sum / static_cast<double>(t_rows);
    double sq = 0.0;
    // The mean is in double, so the differences and their squares are too; sums in single
    // precision would lose digits over many rows.
    for (Eigen::Index r = 0; r < col.size(); ++r) sq += (col(r) - mean) * (col(r) - mean);
    params.state_mean[j] = mean;
    // A joint that never moved has deviation 0 and gets the floor 0.001, so its column becomes
    // about 0 instead of a division by zero.
    params.state_std[j] =
        std::fmax(std::sqrt(sq / static_cast<double>(t_rows)) + kStdEpsilon, kMinStateStd);
    const auto fm = static_cast<float>(mean);
    const auto fs_ = static_cast<float>(params.state_std[j]);
    x.col(static_cast<Eigen::Index>(j)) = (x.col(static_cast<Eigen::Index>(j)).array() - fm) / fs_;
  }
}

// The training and validation rows.
struct Split {
  Matrix x_tr, y_tr, m_tr;
  Matrix x_va, y_va, m_va;
};

// A shuffle of the rows by `split_rng`: the first tenth (rounded, at least one row) validates.
Split split_rows(const Rows& rows, Rng& split_rng) {
  const auto t_rows = static_cast<std::size_t>(rows.x.rows());
  std::vector<std::size_t> order(t_rows);
  for (std::size_t i = 0; i < t_rows; ++i) order[i] = i;
  shuffle(order, split_rng);
  // 128 rows give round(12.8) = 13 for validation and 115 for training. With the 100 rows
  // load_rows demands, neither part is empty.
  const std::size_t val_n = std::max<std::size_t>(
      static_cast<std::size_t>(std::round(kValidationShare * static_cast<double>(t_rows))), 1);
  const std::span<const std::size_t> val_idx(order.data(), val_n);
  const std::span<const std::size_t> train_idx(order.data() + val_n, t_rows - val_n);
  return Split{gather(rows.x, train_idx), gather(rows.y, train_idx), gather(rows.m, train_idx),
               gather(rows.x, val_idx),   gather(rows.y, val_idx),   gather(rows.m, val_idx)};
}

// What the fit keeps between epochs and batches.
struct FitState {
  // Keeps a reference to the network, which must outlive this object. The optimiser is built once,
  // so its state carries over from epoch to epoch.
  FitState(BaselineMlp<float>& fitted, std::size_t train_rows)
      : net(fitted), adam(fitted.params(), {}), positions(train_rows) {}

  BaselineMlp<float>& net;
  AdamW adam;
  std::vector<std::size_t> positions;
  ParamSet<float> grads;
  Matrix d_mu, d_sigma, xb, yb, mb;
};

// One pass over the training rows in shuffled batches of `kBatch`, each with input noise; the
// mean batch loss.
float train_epoch(FitState& st, const Split& split, double lr, Rng& rng, Rng& split_rng) {
  // Starting again from 0, 1, 2, … makes each epoch's order depend on the generator alone and not
  // on the order of the epoch before.
  for (std::size_t i = 0; i < st.positions.size(); ++i) st.positions[i] = i;
  shuffle(st.positions, split_rng);
  double loss_sum = 0.0;
  std::size_t batches = 0;
  for (std::size_t start = 0; start < st.positions.size(); start += kBatch) {
    // The last batch takes what is left: 1000 rows give batches of 512 and 488, and both weigh the
    // same in the mean loss.
    const std::span<const std::size_t> batch(st.positions.data() + start,
                                             std::min(kBatch, st.positions.size() - start));
    // The batch is a copy, so the noise added below does not build up in the training rows from
    // epoch to epoch.
    st.xb = gather(split.x_tr, batch);
    st.yb = gather(split.y_tr, batch);
    st.mb = gather(split.m_tr, batch);
    for (Eigen::Index i = 0; i < st.xb.size(); ++i) {
      st.xb.data()[i] += kInputNoise * static_cast<float>(rng.normal());
    }
    // The loss, its gradient and the backward pass all use the results of this forward pass, so no
    // other pass may come between them.
    st.net.forward(st.xb, true, &rng);
    const float loss = training_loss(st.net.mu(), st.net.sigma(), st.yb, st.mb);
    training_loss_gradient(st.net.mu(), st.net.sigma(), st.yb, st.mb, st.d_mu, st.d_sigma);
    st.net.backward(st.d_mu, st.d_sigma, st.grads);
    // A batch whose loss or gradient is not finite takes no step, so the optimiser's state
    // never turns NaN; its loss still counts.
    if (std::isfinite(loss) && all_finite(st.grads)) st.adam.step(st.net.params(), st.grads, lr);
    loss_sum += loss;
    ++batches;
  }
  // The lower limit of one batch avoids a division by zero when there are no rows.
  return static_cast<float>(loss_sum / static_cast<double>(std::max<std::size_t>(batches, 1)));
}

struct FitResult {
  // Starting at infinity lets the first finite loss count as an improvement.
  float best = std::numeric_limits<float>::infinity();  ///< the best validation loss
  std::uint32_t epochs = 0;                             ///< epochs run
};

// Up to `max_epoch` epochs with early stopping after `kPatience` epochs without an improvement
// of `kImprovement`; `net` ends with the parameters of the best validation loss, which must be
// finite.
Inner<FitResult> fit(BaselineMlp<float>& net, const Split& split, std::uint32_t max_epoch,
                     const std::function<void(const TrainEvent&)>& on_event,
                     const std::function<bool()>& is_cancelled, Rng& rng, Rng& split_rng,
                     const Say& say) {
  FitState st(net, static_cast<std::size_t>(split.x_tr.rows()));
  say(fmt::format("fit start max_epoch={}", max_epoch));
  FitResult result;
  std::int32_t patience = kPatience;
  std::optional<ParamSet<float>> snapshot;
  for (std::uint32_t e = 0; e < max_epoch; ++e) {
    // Cancellation is polled between epochs, so a request takes effect once the running epoch has
    // ended.
    if (is_cancelled()) return fail(ErrorChain::cancelled());
    const double lr = learning_rate(e, max_epoch);
    const float train_loss = train_epoch(st, split, lr, rng, split_rng);
    // Validation passes false and no generator, so it draws no random numbers and leaves the
    // training sequence as it was.
    net.forward(split.x_va, false, nullptr);
    const float val_loss = training_loss(net.mu(), net.sigma(), split.y_va, split.m_va);
    // From a best loss of 0.5, the next must be below 0.4999999 to count. A NaN loss compares
    // false and so costs patience like any epoch without progress.
    if (val_loss < result.best - kImprovement) {
      result.best = val_loss;
      // The parameters are copied, because the following epochs go on changing them in place.
      snapshot = net.params();
      patience = kPatience;
    } else {
      // Twenty epochs in a row without progress bring this to 0: with the best loss at epoch 5,
      // the fit stops after epoch 25.
      --patience;
    }
    result.epochs = e + 1;
    // The event goes out before the stop is tested, so the last epoch is reported too, with
    // patience 0.
    on_event(TrainEpoch{e + 1, max_epoch, train_loss, val_loss, result.best, patience, lr});
    if (patience <= 0) {
      say(fmt::format("early-stop at epoch {}", e + 1));
      break;
    }
  }
  // Catches a request made during the last epoch, which the check at the top of the loop no longer
  // sees.
  if (is_cancelled()) return fail(ErrorChain::cancelled());
  // Without an epoch that improved on infinity there is no snapshot, and the network keeps its
  // latest parameters.
  if (snapshot) net.params() = std::move(*snapshot);
  say("fit done");
  if (!all_finite(net.params())) return fail(message("model parameters are not finite"));
  return result;
}

// Calls `on_chunk(start, count)` after a forward pass of each `kChunk` rows of `x`.
template <class OnChunk>
void for_each_chunk(BaselineMlp<float>& net, const Matrix& x, OnChunk on_chunk) {
  // 2500 rows are run as 1024, 1024 and 452, which bounds the size of a pass. The callback must
  // take what it needs from mu() and sigma() at once, since the next pass replaces them.
  const auto t_rows = static_cast<std::size_t>(x.rows());
  for (std::size_t start = 0; start < t_rows; start += kChunk) {
    const auto n = static_cast<Eigen::Index>(std::min(kChunk, t_rows - start));
    const auto s = static_cast<Eigen::Index>(start);
    net.forward(x.middleRows(s, n), false, nullptr);
    on_chunk(s, n);
  }
}

// Each taxel's z threshold over all rows: z = max(y − mu, 0) / max(sigma, `kMinSigma`).
std::vector<float> z_thresholds(BaselineMlp<float>& net, const Rows& rows) {
  const auto t_rows = static_cast<std::size_t>(rows.x.rows());
  Matrix z_table(static_cast<Eigen::Index>(t_rows), static_cast<Eigen::Index>(kTactilePixels));
  for_each_chunk(net, rows.x, [&](Eigen::Index s, Eigen::Index n) {
    // A pressure below the prediction gives z = 0, so the quantile later describes only how far
    // pressures rise above it. The network's rows count from 0 in each chunk, while those of y and
    // the table start at s.
    z_table.middleRows(s, n) = ((rows.y.middleRows(s, n) - net.mu()).array().cwiseMax(0.0f) /
                                net.sigma().array().cwiseMax(kMinSigma))
                                   .matrix();
  });
  std::vector<float> thresholds(kTactilePixels, 0.0f);
  // One buffer serves all taxels. The quantile sorts it in place, so it is filled anew for each.
  std::vector<float> column(t_rows);
  for (std::size_t c = 0; c < kTactilePixels; ++c) {
    for (std::size_t r = 0; r < t_rows; ++r) {
      column[r] = z_table(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
    }
    // A quantile of 3.0 gives the threshold 3.5, and one of 0.8 is raised to 1.5 and gives 2.0.
    // fmax ignores a NaN, so a NaN quantile also gives 2.0.
    thresholds[c] =
        std::fmax(quantile_nan_last(column, kThresholdQuantile), kMinThresholdQuantile) +
        kThresholdMargin;
  }
  return thresholds;
}

// 1 for a taxel that was a number in every row and whose pressure spans `kMinPressureSpan`.
std::vector<std::uint8_t> valid_mask(const Rows& rows) {
  std::vector<std::uint8_t> mask(kTactilePixels, 1);
  for (std::size_t c = 0; c < kTactilePixels; ++c) {
    const auto ci = static_cast<Eigen::Index>(c);
    // Tested before the span, because the zeros put in place of missing pressures would distort
    // the minimum or maximum.
    if ((rows.m.col(ci).array() < 0.5f).any()) {
      mask[c] = 0;
      continue;
    }
    // A pressure that hardly changes over the whole recording tells nothing about contact, so the
    // taxel is marked as dead.
    if (rows.y.col(ci).maxCoeff() - rows.y.col(ci).minCoeff() < kMinPressureSpan) mask[c] = 0;
  }
  return mask;
}

// Each alive taxel's mean residual y − clamp(mu) over its finite, non-negative pressures, each
// residual clamped to ±`kBiasClamp`; 0 for the others.
std::vector<float> bias_offsets(BaselineMlp<float>& net, const Rows& rows,
                                const std::vector<std::uint8_t>& mask) {
  // Sums in double, because single precision would lose small residuals once the sum has grown.
  std::vector<double> bias_sum(kTactilePixels, 0.0);
  std::vector<std::uint64_t> bias_count(kTactilePixels, 0);
  for_each_chunk(net, rows.x, [&](Eigen::Index s, Eigen::Index n) {
    for (std::size_t c = 0; c < kTactilePixels; ++c) {
      if (!mask[c]) continue;
      const auto ci = static_cast<Eigen::Index>(c);
      for (Eigen::Index r = 0; r < n; ++r) {
        const float y = rows.y(s + r, ci);
        // Negative and non-finite pressures take no part, neither in the sum nor in the count.
        if (!std::isfinite(y) || y < 0.0f) continue;
        const float mu = net.mu()(r, ci);
        // NaN is replaced first, because the clamp would not remove it. For y = 3 and mu = 0.5 the
        // difference 2.5 then enters the sum as 2.
        const float m = std::isnan(mu) ? 0.0f : std::clamp(mu, -kBiasClamp, kBiasClamp);
        bias_sum[c] += std::clamp(y - m, -kBiasClamp, kBiasClamp);
        ++bias_count[c];
      }
    }
  });
  std::vector<float> offsets(kTactilePixels, 0.0f);
  for (std::size_t c = 0; c < kTactilePixels; ++c) {
    // A taxel can be alive and still have no usable pressure; the count test then avoids 0 / 0 and
    // leaves its offset at 0.
    if (mask[c] && bias_count[c] > 0) {
      offsets[c] = static_cast<float>(bias_sum[c] / static_cast<double>(bias_count[c]));
    }
  }
  return offsets;
}

// The staging files of one training, next to the model files.
struct Staging {
  fs::path npz;
  fs::path weights;

  explicit Staging(const fs::path& out_dir)
      : npz(out_dir / "contact.npz.staging"), weights(out_dir / "contact.safetensors.staging") {}
  // Errors are dropped on purpose of cleaning up: a file that is already gone is fine here.
  void remove() const {
    std::error_code ec;
    fs::remove(npz, ec);
    fs::remove(weights, ec);
  }
};

// Creates `out_dir` and writes the parameters and the weights to their staging files.
Inner<void> stage_model(const fs::path& out_dir, const Staging& staging,
                        const ContactParams& params, const BaselineMlp<float>& net,
                        const Say& say) {
  {
    std::error_code ec;
    // A folder that already exists is not an error.
    fs::create_directories(out_dir, ec);
    if (ec) {
      return fail(ErrorChain::context(fmt::format("create_dir_all {}", out_dir.string()),
                                      IoError::from_code(ec)));
    }
  }
  say(fmt::format("saving to {}", out_dir.string()));
  const Bytes npz_bytes = encode_contact_params(params);
  // Each file has its own temporary name and reaches its staging name only when fully written. If
  // the weights fail afterwards, the staged parameters stay until a later run replaces them.
  if (auto s = stage(out_dir / "contact.npz.npz.tmp", staging.npz, npz_bytes,
                     [](IoError e) { return ErrorChain::context("npz zip finish", std::move(e)); });
      !s) {
    return fail(std::move(s.error()));
  }
  const Bytes weights_bytes = net.save_safetensors();
  if (auto s =
          stage(out_dir / "contact.safetensors.safetensors.tmp", staging.weights, weights_bytes,
                [](IoError e) { return ErrorChain::context("safetensors save", std::move(e)); });
      !s) {
    return fail(std::move(s.error()));
  }
  return {};
}

// Unless cancelled: backs up the older model files and publishes the staged ones with
// provenance `device_sn`; the staging files are removed after a publication or a cancellation.
Inner<void> publish_staged(const fs::path& out_dir, const Staging& staging,
                           std::string_view device_sn, const std::function<bool()>& is_cancelled,
                           const std::function<std::int64_t()>& now_seconds) {
  // This is the last point at which cancelling has an effect; nothing older has been touched yet.
  if (is_cancelled()) {
    staging.remove();
    return fail(ErrorChain::cancelled());
  }
  // A clock set before 1970 would give a negative number, so the backup name then uses 0.
  back_up(out_dir, std::max<std::int64_t>(now_seconds(), 0));
  // Both files are read before anything is published, so a staging file that cannot be read does
  // not lead to half a model.
  auto staged_npz = read_staged(staging.npz, "npz");
  if (!staged_npz) return fail(std::move(staged_npz.error()));
  auto staged_weights = read_staged(staging.weights, "weights");
  if (!staged_weights) return fail(std::move(staged_weights.error()));
  if (auto p =
          publish_contact_model(out_dir, *staged_weights, *staged_npz,
                                Provenance{std::string(device_sn), std::nullopt, std::nullopt});
      !p) {
    return fail(ErrorChain::context(fmt::format("write contact model to {}", out_dir.string()),
                                    std::move(p.error())));
  }
  // Reached only after a successful publication; on the error paths above, the staging files stay
  // in place.
  staging.remove();
  return {};
}

TrainOutcome outcome_of(const fs::path& out_dir, const ContactParams& params,
                        const FitResult& fitted) {
  TrainOutcome outcome;
  outcome.safetensors_path = out_dir / kContactSafetensors;
  outcome.npz_path = out_dir / kContactNpz;
  // The mask holds 0 or 1, so its sum is the number of alive taxels.
  for (const std::uint8_t m : params.valid_mask) outcome.alive_taxels += m;
  outcome.epochs = fitted.epochs;
  outcome.best_val_loss = fitted.best;
  // With 740 of 744 taxels alive this is 4 · 100 / 744, about 0.54 percent.
  outcome.dead_pct = static_cast<float>(kTactilePixels - outcome.alive_taxels) * 100.0f /
                     static_cast<float>(kTactilePixels);
  return outcome;
}

Inner<TrainOutcome> train(std::span<const TrainingBag> bags, const fs::path& out_dir,
                          std::string_view device_sn, std::uint32_t max_epoch,
                          const std::optional<std::string>& hand_side_filter,
                          const std::optional<std::string>& label_filter,
                          const std::function<void(const TrainEvent&)>& on_event,
                          const std::function<bool()>& is_cancelled, Rng& rng,
                          const std::function<std::int64_t()>& now_seconds) {
  const Say say = [&](std::string text) { on_event(TrainMessage{std::move(text)}); };
  if (auto checked = check_inputs(bags, max_epoch); !checked)
    return fail(std::move(checked.error()));
  say(fmt::format("bags discovered: {}", bags.size()));
  auto loaded = load_rows(bags, hand_side_filter, label_filter, say);
  if (!loaded) return fail(std::move(loaded.error()));
  Rows& rows = *loaded;

  ContactParams params;
  // Changes rows.x in place. It must come before the split, which copies the rows, and before the
  // passes over all rows below, which need inputs scaled like those of the fit.
  standardise(rows.x, params);
  // The fixed seed gives the same split for the same number of rows. The generator then goes on
  // into the fit and shuffles the rows of each epoch.
  Rng split_rng(0);
  const Split split = split_rows(rows, split_rng);
  say(fmt::format("split tr={} va={}", split.x_tr.rows(), split.x_va.rows()));

  // The weights, the spread head and the fit draw from the same generator in this order, so
  // swapping them changes the result for a given seed.
  BaselineMlp<float> net(kStateDim, kTactilePixels, kSigmaMin, kDropout, rng);
  net.init_log_sigma_head(kSigmaMin, kInitialSigma, rng);
  auto fitted = fit(net, split, max_epoch, on_event, is_cancelled, rng, split_rng, say);
  if (!fitted) return fail(std::move(fitted.error()));

  say("computing z_threshold");
  params.z_threshold = z_thresholds(net, rows);
  say("computing valid_mask");
  params.valid_mask = valid_mask(rows);
  say("computing bias_offset");
  // Needs the finished mask, because dead taxels keep offset 0.
  params.bias_offset = bias_offsets(net, rows, params.valid_mask);
  // A scale of 1 leaves the thresholds as computed.
  params.thr_scale_user = 1.0f;

  const Staging staging(out_dir);
  if (auto s = stage_model(out_dir, staging, params, net, say); !s)
    return fail(std::move(s.error()));
  if (auto p = publish_staged(out_dir, staging, device_sn, is_cancelled, now_seconds); !p)
    return fail(std::move(p.error()));

  TrainOutcome outcome = outcome_of(out_dir, params, *fitted);
  say(fmt::format("saved (alive {}/{} taxels, dead {:.1f}%, epochs {}, best_val {:.4f})",
                  outcome.alive_taxels, kTactilePixels, outcome.dead_pct, outcome.epochs,
                  outcome.best_val_loss));
  return outcome;
}

}  // namespace

double learning_rate(std::uint32_t epoch, std::uint32_t max_epoch) {
  // A half cosine: epoch 0 gives 2 · 0.000495 + 0.00001 = 0.001 and the middle 0.000505. The last
  // epoch is max_epoch - 1, so the rate ends slightly above 0.00001.
  return (std::cos(std::numbers::pi * static_cast<double>(epoch) /
                   static_cast<double>(std::max<std::uint32_t>(max_epoch, 1))) +
          1.0) *
             0.000495 +
         0.00001;
}

float quantile_nan_last(std::span<float> values, float q) {
  // Sorts the caller's values in place, so their order is lost. An empty input gives NaN.
  if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
  // NaN sorts last: `<` alone is not a strict weak order once NaN is present.
  std::sort(values.begin(), values.end(), [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  // Interpolates between neighbours: 100 values and q = 0.99 give position 98.01, so the result is
  // 0.99 of element 98 plus 0.01 of element 99.
  const float pos = static_cast<float>(values.size() - 1) * q;
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  // The limit keeps the upper neighbour inside the array when q is 1.
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  const float f = pos - static_cast<float>(lo);
  return values[lo] * (1.0f - f) + values[hi] * f;
}

Result<TrainOutcome, CalibratorError> train_contact_model(
    std::span<const TrainingBag> bags, const fs::path& out_dir, std::string_view device_sn,
    std::uint32_t max_epoch, const std::optional<std::string>& hand_side_filter,
    const std::optional<std::string>& label_filter,
    const std::function<void(const TrainEvent&)>& on_event,
    const std::function<bool()>& is_cancelled, const TrainOptions& options) {
  // Lives in this scope so that the pointer below stays valid during the whole training. Entropy
  // is drawn only when the caller brings no generator.
  std::optional<Rng> own;
  Rng* rng = options.rng;
  if (!rng) rng = &own.emplace(Rng::from_entropy());
  // The caller can replace the clock, which makes the names of the backups predictable.
  const std::function<std::int64_t()> now = options.now_seconds ? options.now_seconds : [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  return finish_training(train(bags, out_dir, device_sn, max_epoch, hand_side_filter, label_filter,
                               on_event, is_cancelled, *rng, now));
}

}  // namespace ovix::tactile
