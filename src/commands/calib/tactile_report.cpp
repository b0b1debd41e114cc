/*
 * Turns the end of a tactile calibration into the command's result and its printed report.
 * tactile_outcome sorts the action's outcome into success, cancellation or failure, and
 * is_tactile_cancellation later recognises the cancellation it produced.
 * tactile_calibration_report decodes the result document into a CalibrationReport, which
 * write_json and human_text then render without changing it. The functions share no state, so they
 * work together only through the values passed between them.
 */
#include "commands/calib/tactile_report.hpp"

#include <fmt/format.h>

#include "base/json/write.hpp"
#include "cli/table.hpp"
#include "core/codec/json_text.hpp"
#include "core/documents/documents.hpp"
#include "output/visible_text.hpp"
#include "sdk/calibration/calibration_code.hpp"

namespace ovix::cli::calib {

void write_json(base::json::Writer& w, const CalibrationReport& r) {
  w.begin_object();
  w.key("success");
  w.boolean(r.success);
  w.key("sn");
  w.string(r.sn);
  const core::documents::CalibrationResultData& d = r.result;
  w.key("poses_collected");
  w.integer(d.poses_collected);
  w.key("frames_per_pose");
  w.begin_object();
  // The pose names become keys in the order the container gives them, so equal results produce
  // equal text.
  for (const auto& [name, frames] : d.frames_per_pose) {
    w.key(name);
    w.integer(frames);
  }
  w.end_object();
  w.key("epochs");
  w.integer(d.epochs);
  w.key("best_val_loss");
  // May be NaN; the writer then puts null, which keeps the document valid JSON.
  w.number(d.best_val_loss);
  w.key("alive_taxels");
  w.integer(d.alive_taxels);
  w.key("dead_pct");
  w.number(d.dead_pct);
  w.key("installed");
  w.boolean(d.installed);
  base::json::write_or_null(w, "model_dir", d.model_dir);
  base::json::write_or_null(w, "verified_alive_taxels", d.verified_alive_taxels);
  w.end_object();
}

std::string human_text(const CalibrationReport& r) {
  const core::documents::CalibrationResultData& d = r.result;
  Table summary = new_table();
  // Header and row are built side by side and must stay the same length, entry for entry.
  std::vector<Cell> header = {"Poses",        "Epochs", "Best Val Loss",
                              "Alive Taxels", "Dead %", "Installed"};
  std::vector<Cell> row = {std::to_string(d.poses_collected),      std::to_string(d.epochs),
                           fmt::format("{:.4f}", d.best_val_loss), std::to_string(d.alive_taxels),
                           fmt::format("{:.1f}%", d.dead_pct),     d.installed ? "true" : "false"};
  // Unlike the JSON form, which writes null, the table leaves out the column of an absent value.
  // Title and cell are added together so that the columns stay aligned.
  if (d.verified_alive_taxels) {
    header.emplace_back("Verified Alive");
    row.emplace_back(std::to_string(*d.verified_alive_taxels));
  }
  if (d.model_dir) {
    header.emplace_back("Model Dir");
    row.emplace_back(*d.model_dir);
  }
  summary.set_header(std::move(header)).add_row(std::move(row));
  Table poses = new_table();
  poses.set_header({"Pose", "Frames"});
  for (const auto& [name, frames] : d.frames_per_pose)
    poses.add_row({name, std::to_string(frames)});
  // The serial number is text from the device, so control characters in it are made visible before
  // it reaches the terminal.
  return "Tactile calibration succeeded for Ovix Glove " + visible_text(r.sn) + "\n" +
         summary.render() + "\n" + poses.render();
}

Result<CalibrationReport, CommandFailure> tactile_calibration_report(
    std::string sn, const std::optional<std::string>& result) {
  // Must come before the decoding below, which dereferences the optional.
  if (!result)
    return fail(
        CommandFailure(std::string("SDK tactile calibration completed without result data")));
  auto data = core::codec::from_json_text<core::documents::CalibrationResultData>(*result);
  if (!data) {
    return fail(CommandFailure(data.error().text())
                    .context("SDK returned invalid tactile calibration data"));
  }
  // success keeps its default of true, because a report is built only after the document has
  // decoded.
  CalibrationReport r;
  r.sn = std::move(sn);
  r.result = std::move(*data);
  return r;
}

Result<void, CommandFailure> tactile_outcome(
    const Result<sdk::ActionOutcome, sdk::SdkError>& outcome) {
  if (outcome) return {};
  const sdk::SdkError& e = outcome.error();
  // Kind and code must both match; the same number under another kind of error remains a failure.
  if (e.kind() == sdk::SdkError::Kind::ExecuteError && e.code() == sdk::kCalibrationCancelled) {
    return fail(CommandFailure(CalibrationCancelled{}));
  }
  return fail(CommandFailure(e).context("tactile calibration failed"));
}

bool is_tactile_cancellation(const CommandFailure& failure) {
  // The emptiness check has to come first, as front() on an empty chain is undefined. Only the
  // front entry is examined.
  return !failure.chain.empty() &&
         std::holds_alternative<CalibrationCancelled>(failure.chain.front());
}

}  // namespace ovix::cli::calib
