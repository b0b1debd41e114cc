/*
 * Scores how alike two words are and uses the score to filter and rank candidates; `did_you_mean`
 * calls `jaro_similarity` once for each candidate.
 */
#include "args/suggest.hpp"

#include <algorithm>
#include <utility>

namespace ovix::cli::args {

double jaro_similarity(std::string_view a, std::string_view b) noexcept {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longest = std::max(a.size(), b.size());
  // Letters match only if their positions differ by at most this much: 2 for a length of 6. The
  // guard keeps the unsigned subtraction from wrapping when the longer text has one character.
  const std::size_t window = longest / 2 > 0 ? longest / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // A character of `b` can be used once only, so "aa" against "a" has one match.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  // Walks the matched characters of both texts in step. Both sides hold the same number of marks,
  // so the inner search for the next one in `b` can't run past its end.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // A swapped pair differs at two places, hence the halving.
  const double t = static_cast<double>(transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::vector<std::string> did_you_mean(std::string_view word,
                                      const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& c : candidates) {
    const double s = jaro_similarity(word, c);
    if (s > 0.7) scored.emplace_back(s, c);
  }
  // The sort has to be stable, or candidates with equal scores could change places.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> out;
  for (auto& [score, c] : scored) out.push_back(std::move(c));
  return out;
}

}  // namespace ovix::cli::args
