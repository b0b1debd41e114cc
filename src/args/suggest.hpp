#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovix::cli::args {

/// Jaro similarity of two texts, from 0 (nothing in common) to 1 (equal), over code units.
double jaro_similarity(std::string_view a, std::string_view b) noexcept;

/// The candidates more similar to `word` than 0.7, most similar first (ties keep the
/// candidates' order).
std::vector<std::string> did_you_mean(std::string_view word,
                                      const std::vector<std::string>& candidates);

}  // namespace ovix::cli::args
