#pragma once

// The parts the files of the redaction engine share, not for other callers: what each rule
// needs and how far it reaches (the lists are in redaction_rules.cpp), the scanner that finds
// those features and cuts a text into pieces, and the finders of where a match can start
// (redaction_scanner.cpp), and the engine's entry that redaction.cpp runs and
// redaction_file.cpp calls.
//
// Where a rule can match:
// Most log lines hold nothing any rule redacts. Each rule names what its every match needs
// (a key word, a literal, enough dots or colons between digits); a rule runs only over pieces
// of the text that hold it, and (for most rules) its search is tried only where its matches
// can start. The pieces are runs of whole lines: the text is cut after a line only where no
// match can reach over the cut. Only two kinds of match span lines: a key and its value with
// whitespace (line breaks included) between them, and a private key block. So a cut is made
// after a line unless a key word on it is followed only by what may stand between a key and a
// line break before its value, or a key word above still reaches over lines holding only what
// may stand between a key and its value; or a private key block begun above has not surely
// ended. Every lookaround of the rules sees the line break before or after a cut as it sees
// the start or end of the text, and no replacement joins two words or makes a line break (each
// is "<...>"), so each piece is redacted as the whole text would be there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "doctor/redaction.hpp"

namespace ovix::doctor::internal {

// --- what a rule needs ----------------------------------------------------------------------

/// What a piece of text holds (bits).
enum Feature : std::uint32_t {
  // Key words, in any case (also spelt with the two characters that fold to ASCII letters).
  kBearer = 1u << 0,
  kLicense = 1u << 1,
  kPassw = 1u << 2,
  kApi = 1u << 3,
  kToken = 1u << 4,
  kSecret = 1u << 5,
  kAuthorization = 1u << 6,
  kUser = 1u << 7,
  kHost = 1u << 8,
  kSsid = 1u << 9,
  kHome = 1u << 10,
  kAnyKeyWord = (1u << 11) - 1,
  // Literals, case as written.
  kEyJ = 1u << 11,           ///< "eyJ"
  kAkia = 1u << 12,          ///< "AKIA"
  kPemBegin = 1u << 13,      ///< "-----BEGIN"
  kGithubPrefix = 1u << 14,  ///< "gh" + one of "pousr" + "_", or "github_pat_"
  kScheme = 1u << 15,        ///< "://"
  // Shapes.
  kDottedDigits = 1u << 16,  ///< three dots, each before a digit (or a non-ASCII character)
  kSixGroups = 1u << 17,     ///< six runs of hex digits joined by single colons
  kIpv6Shape = 1u << 18,     ///< "::", or eight runs of hex digits joined by single colons
  kFoldsToAscii = 1u << 19,  ///< U+017F or U+212A
  kNonAscii = 1u << 20,      ///< a byte above 0x7f
};

/// How far a rule's matches reach.
enum class Reach : std::uint8_t {
  Line,        ///< within one Line
  Whitespace,  ///< over Line breaks, in the Whitespace after its key word
  Block,       ///< from a private key's first Line to its last
};

/// Where a rule's matches can start: anywhere, or only where the scanner below finds one.
enum class Starts : std::uint8_t {
  Anywhere,
  AtWords,    ///< at most two bytes before the run of word bytes holding one of `words`
  AtNumbers,  ///< IPv4: a number after no word character, with a dot right after it
  AtRuns,     ///< IPv6: a run of hex digits and colons holding "::" or seven colons
};

/// What a key rule's match needs right after its key word (on ASCII text, where it starts).
enum class Follows : std::uint8_t {
  Anything,   ///< not a key rule: tried wherever the word finder allows
  Separator,  ///< the rest of the key, a quote, whitespace, then ":" or "="
  Space,      ///< whitespace
};

/// What a rule's matches need and how far they reach.
struct Where {
  std::uint32_t needs;  ///< a match needs one of these features
  Reach reach = Reach::Line;
  Starts starts = Starts::Anywhere;
  std::array<std::string_view, 3> words{};  ///< lower case, for `Starts::AtWords`
  Follows follows = Follows::Separator;     ///< for `Starts::AtWords`
};

struct RuleSet {
  std::vector<std::string> patterns;
  std::vector<RedactionAction> actions;
  std::vector<Where> wheres;
  std::vector<RedactionRule> rules;

  void add(std::string pattern, RedactionAction action, Where where) {
    patterns.push_back(std::move(pattern));
    actions.push_back(action);
    wheres.push_back(where);
  }
  void seal() {
    for (std::size_t i = 0; i < patterns.size(); ++i) rules.push_back({patterns[i], actions[i]});
  }
};

/// The secret rules with what each needs, built once.
const RuleSet& secret_set();
/// The identifier rules with what each needs, built once.
const RuleSet& identifier_set();

// --- the scanner ----------------------------------------------------------------------------

struct Scan {
  std::uint32_t features = 0;
  /// Where the last key word of `reaching` (or a character folding to ASCII) starts, or -1.
  std::ptrdiff_t last_key = -1;
  bool ascii = true;  ///< no byte above 0x7f
};

/// The features of `text` (a line or several); `reaching` are the key words whose last place
/// is kept. `readable` bytes from the text's start may be read (at least its size): the
/// scanner looks at 17 bytes at a time.
Scan scan(std::string_view text, std::uint32_t reaching = 0, std::size_t readable = 0);

/// What is done with one piece: its text (whole lines) and the features it holds.
using PieceFn = std::function<Result<void, RedactionError>(std::string_view, std::uint32_t)>;

/// Cuts the text into runs of whole lines that no match reaches over (see "where a rule can
/// match") and calls `piece(text, features)` for each, in order, until one fails.
/// `reaching_words` are the key words of the rules that reach over line breaks;
/// `before_block` what the rules before the private key rule need.
Result<void, RedactionError> for_each_piece(std::string_view text, std::uint32_t reaching_words,
                                            std::uint32_t before_block, const PieceFn& piece);

// --- where a match can start ----------------------------------------------------------------

/// Where the next match may start.
struct Start {
  std::size_t at;  ///< npos: no match can start any more
  bool anchored;   ///< only exactly at `at`; else anywhere from `at` on
};

/// Finds where matches of one rule may start, from an offset on.
struct StartFinder {
  virtual ~StartFinder() = default;
  virtual Start next(std::string_view text, std::size_t from) = 0;
};

/// For rules of key words: every match starts at most two bytes (an escaped quote) before the
/// run of word bytes that holds one of its words, and at most at the word. Those positions are
/// tried one by one; in a long run the search runs from the first of them instead. The last
/// run walked back over is remembered, so no byte is walked twice.
class WordStarts final : public StartFinder {
 public:
  /// On ASCII text (`ascii`) a key rule's match starts only at a word boundary, that is at the
  /// run's first byte, or at an escaped or plain quote right before it, and only where what
  /// follows its word allows (`follows`); other places are not tried.
  WordStarts(const std::array<std::string_view, 3>& w, Follows follows, bool ascii)
      : words(w), follows_(follows), ascii_(ascii && follows != Follows::Anything) {
    // An unused word never matches: no byte with bit 0x20 set is 0. Every word has two
    // letters or more.
    for (std::size_t i = 0; i < words.size(); ++i) {
      firsts[i] = words[i].size() < 2 ? 0 : static_cast<unsigned char>(words[i][0]);
      seconds[i] = words[i].size() < 2 ? 0 : static_cast<unsigned char>(words[i][1]);
    }
  }

  Start next(std::string_view text, std::size_t from) override;

 private:
  static constexpr std::size_t kLongRun = 64;

  // Defined (inline) and called in redaction_scanner.cpp only.

  /// The first position at or after `at` (and at most `limit`, a letter) that starts a
  /// character.
  static inline std::size_t first_byte(const unsigned char* p, std::size_t at, std::size_t limit);

  /// The first position at or after `k` holding the first two letters of a word, in either
  /// case (16 positions at a time), or `n`.
  inline std::size_t next_first_letter(const unsigned char* p, std::size_t k, std::size_t n) const;

  /// The length of the first of the words at `at`, or 0.
  inline std::size_t holds_word(const unsigned char* at, std::size_t left) const;

  inline bool may_follow(const unsigned char* at, std::size_t left, std::size_t length) const;

  std::array<std::string_view, 3> words;  ///< lower case
  Follows follows_;
  bool ascii_;
  std::array<unsigned char, 3> firsts{}, seconds{};  ///< their first two letters
  std::size_t run_start = 0, run_checked = 0;
  bool have_run = false;
  // The positions still to try before the word at `word_at`.
  std::size_t range_start = 0, word_at = 0;
  bool have_range = false;
};

/// For the IPv6 rule: a match starts only where a run of hex digits and colons starts (it
/// looks behind for neither a word character nor a colon), takes that run up to its end (or
/// up to a last colon before "<"), and is followed by no word character but a "%": so only
/// runs holding "::" or seven colons, and followed by no ASCII letter or "_", are tried.
struct RunStarts final : StartFinder {
  Start next(std::string_view text, std::size_t from) override;
};

/// For the IPv4 rule: a match starts only at a digit (of any script) after no word character,
/// one to three digits before a dot. Digits of other scripts are non-ASCII characters here.
struct NumberStarts final : StartFinder {
  Start next(std::string_view text, std::size_t from) override;
};

// --- the engine -------------------------------------------------------------------------------

/// The secret rules, then (when `pseudonymize` is set) the identifier rules, each run only
/// over the pieces of valid UTF-8 `text` that hold what it needs: the same text as running
/// them in turn over the whole text. `out` is cleared first.
Result<void, RedactionError> redact_valid_into(std::string_view text, bool pseudonymize,
                                               std::string& out);

}  // namespace ovix::doctor::internal
