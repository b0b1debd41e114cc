#pragma once

// The flash log the tests give ovix-sim (--flash-records): 19 records of 128 bytes and one of
// 68, 2500 bytes in all, so that both flash protocols read it as 1024 + 1024 + 452 bytes.
// Record i (0-18) has the time stamp 1000 + i, level i % 5, target "boot" and the message
// "m<iii>" and 107 "x"; the last one 2000, level 3 (Warn), "y", a line feed, "z" and 48 "y".
// Header-only.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace ovix::test {

/// Writes the script into `dir` and gives its path.
inline std::string write_sim_flash_script(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "flash_records.tsv";
  std::ofstream out(path);
  for (int i = 0; i < 19; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%03d", i);
    out << 1000 + i << '\t' << i % 5 << "\tboot\t" << id << std::string(107, 'x') << '\n';
  }
  out << "2000\t3\tboot\ty\\nz" << std::string(48, 'y') << '\n';
  return path.string();
}

}  // namespace ovix::test
