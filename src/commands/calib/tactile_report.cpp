#include "commands/calib/tactile_report.hpp"

#include <fmt/format.h>

#include "cli/table.hpp"
#include "core/codec/json_text.hpp"
#include "core/documents/documents.hpp"

namespace ovix::cli::calib {

void write_json(base::json::Writer& w, const CalibrationReport& r) {
  w.begin_object();
  w.key("success");
  w.boolean(r.success);
  w.key("sn");
  w.string(r.sn);
  w.key("poses_collected");
  w.integer(r.poses_collected);
  w.key("frames_per_pose");
  w.begin_object();
  for (const auto& [name, frames] : r.frames_per_pose) {
    w.key(name);
    w.integer(frames);
  }
  w.end_object();
  w.key("epochs");
  w.integer(r.epochs);
  w.key("best_val_loss");
  w.number(r.best_val_loss);
  w.key("alive_taxels");
  w.integer(r.alive_taxels);
  w.key("dead_pct");
  w.number(r.dead_pct);
  w.key("installed");
  w.boolean(r.installed);
  w.key("model_dir");
  if (r.model_dir) {
    w.string(*r.model_dir);
  } else {
    w.null();
  }
  w.key("verified_alive_taxels");
  if (r.verified_alive_taxels) {
    w.integer(*r.verified_alive_taxels);
  } else {
    w.null();
  }
  w.end_object();
}

std::string human_text(const CalibrationReport& r) {
  Table summary = new_table();
  std::vector<Cell> header = {"Poses", "Epochs", "Best Val Loss", "Alive Taxels", "Dead %", "Installed"};
  std::vector<Cell> row = {std::to_string(r.poses_collected), std::to_string(r.epochs),
                           fmt::format("{:.4f}", r.best_val_loss), std::to_string(r.alive_taxels),
                           fmt::format("{:.1f}%", r.dead_pct), r.installed ? "true" : "false"};
  if (r.verified_alive_taxels) {
    header.emplace_back("Verified Alive");
    row.emplace_back(std::to_string(*r.verified_alive_taxels));
  }
  if (r.model_dir) {
    header.emplace_back("Model Dir");
    row.emplace_back(*r.model_dir);
  }
  summary.set_header(std::move(header)).add_row(std::move(row));
  Table poses = new_table();
  poses.set_header({"Pose", "Frames"});
  for (const auto& [name, frames] : r.frames_per_pose) poses.add_row({name, std::to_string(frames)});
  return "Tactile calibration succeeded for Ovix Glove " + r.sn + "\n" + summary.render() + "\n" + poses.render();
}

Result<CalibrationReport, CommandFailure> tactile_calibration_report(std::string sn,
                                                                     const std::optional<std::string>& result) {
  if (!result) return fail(CommandFailure(std::string("SDK tactile calibration completed without result data")));
  auto data = core::codec::from_json_text<core::documents::CalibrationResultData>(*result);
  if (!data) {
    return fail(CommandFailure(data.error().text()).context("SDK returned invalid tactile calibration data"));
  }
  CalibrationReport r;
  r.sn = std::move(sn);
  r.poses_collected = data->poses_collected;
  r.frames_per_pose = std::move(data->frames_per_pose);
  r.epochs = data->epochs;
  r.best_val_loss = data->best_val_loss;
  r.alive_taxels = data->alive_taxels;
  r.dead_pct = data->dead_pct;
  r.installed = data->installed;
  r.model_dir = std::move(data->model_dir);
  r.verified_alive_taxels = data->verified_alive_taxels;
  return r;
}

Result<void, CommandFailure> tactile_outcome(const Result<sdk::ActionOutcome, sdk::SdkError>& outcome) {
  if (outcome) return {};
  const sdk::SdkError& e = outcome.error();
  if (e.kind() == sdk::SdkError::Kind::ExecuteError && e.code() == 0x4103) {
    return fail(CommandFailure(CalibrationCancelled{}));
  }
  return fail(CommandFailure(e).context("tactile calibration failed"));
}

}  // namespace ovix::cli::calib
