#pragma once

// `ovix logs path` and `ovix logs list`: the command line's log directory, and the log files of
// a period and of chosen text sources as rows, a document or a table.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "core/schema/fields.hpp"
#include "doctor/log_export.hpp"

namespace ovix::cli::logs {

/// The `logs path` document: the log directory alone.
struct LogDirReport {
  std::string path;
};
OVIX_FIELDS(LogDirReport, path);
std::string human_text(const LogDirReport& report);
void write_json(base::json::Writer& w, const LogDirReport& report);

/// One listed log file.
struct LogFileRow {
  std::string source;
  std::string file_name;
  std::string kind;  ///< "log", or "dump" for a communication dump
  std::uint64_t size_bytes = 0;
  ::ovix::doctor::LogDate date{};
};

struct LogListReport {
  std::string directory;
  std::string date_range;
  std::optional<std::uint32_t> days;
  std::uint64_t total = 0;
  std::uint64_t shown = 0;
  std::vector<LogFileRow> files;
};
std::string human_text(const LogListReport& report);
void write_json(base::json::Writer& w, const LogListReport& report);

/// The row of a found file; its size read now (0 when it cannot be).
LogFileRow log_file_row(const ::ovix::doctor::LogFileEntry& file);

/// Newest day first, then by source (device, sdk, stderr, studio, cli, others by name), then
/// by file name.
void sort_log_files(std::vector<::ovix::doctor::LogFileEntry>& files);

/// "1024 B", "1.0 KiB" (from 1025 bytes), "1.0 MiB" (from 1048577 bytes).
std::string log_size_text(std::uint64_t bytes);

/// "Date", "Source", "Type", "File", "Size".
std::vector<std::string> log_table_header();

/// The moment the log commands ask at, to the second: the system clock's (the test build may
/// pin it). Today is its local date.
std::chrono::sys_seconds logs_now();
/// A path as text, parts that are not valid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

CommandResult run_logs_path(RunContext& context);
CommandResult run_logs_list(RunContext& context, const LogsListArgs& args);

}  // namespace ovix::cli::logs
