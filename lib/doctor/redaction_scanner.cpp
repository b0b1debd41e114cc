// The scanner of the redaction: what a piece of text holds (the features the rules need),
// where the text may be cut into pieces that no match reaches over, and where a rule's match
// may start within a piece. It promises only to over-approximate: a feature, a cut or a start
// it reports wrongly costs time, one it misses would leave a match unredacted.

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "doctor/redaction_internal.hpp"

namespace ovix::doctor::internal {
namespace {

// --- byte classes and small tests -------------------------------------------------------------

/// Byte classes of the scanner.
enum ByteClass : std::uint8_t {
  kHexDigit = 1u << 0,
  kMayStandBetween = 1u << 1,  ///< may stand between a key word and its value (see below)
  kWordByte = 1u << 2,      ///< an ASCII letter, digit or "_", or any byte of a non-ASCII character
  kMayFollowKey = 1u << 3,  ///< may stand between a key word and a line break before its value
};

/// What may stand on a line between a key word above it and the value below it: whitespace
/// (every ASCII control character, to be safe), separators, quotes and the backslash that
/// escapes them, the letters of a scheme word ("token", "basic"), and any non-ASCII character
/// (Unicode spaces). A line holding anything else ends any such match on it.
constexpr bool may_stand_between(unsigned c) {
  return c < 0x20 || c == 0x7f || c >= 0x80 || c == ' ' || c == ':' || c == '=' || c == '"' ||
         c == '\'' || c == '\\' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_hex(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr auto kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    if (is_hex(c)) v |= kHexDigit;
    if (may_stand_between(c)) v |= kMayStandBetween;
    // The rest of a key ("_key", "-token", "name") and what may follow it.
    if (may_stand_between(c) || c == '_' || c == '-') v |= kMayFollowKey;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c >= 0x80) {
      v |= kWordByte;
    }
    t[c] = v;
  }
  return t;
}();

/// Pairs of bytes that may begin a key word, a literal or a dotted digit (one bit each).
constexpr auto kPairs = [] {
  std::array<std::uint64_t, 1024> bits{};
  auto set = [&](unsigned a, unsigned b) {
    bits[(a << 8 | b) >> 6] |= 1ull << ((a << 8 | b) & 63);
  };
  auto set_any_case = [&](char a, char b) {
    for (const unsigned x : {unsigned(a) & ~0x20u, unsigned(a) | 0x20u}) {
      for (const unsigned y : {unsigned(b) & ~0x20u, unsigned(b) | 0x20u}) set(x, y);
    }
  };
  for (const std::string_view w : {"be", "li", "pa", "ap", "au", "to", "se", "ss", "us", "ho"}) {
    set_any_case(w[0], w[1]);
  }
  for (const std::string_view w : {"ey", "AK", "--", "gh", "gi", "::", ":/"}) set(w[0], w[1]);
  set(0xc5, 0xbf);
  set(0xe2, 0x84);
  for (unsigned b = '0'; b <= '9'; ++b) set('.', b);
  for (unsigned b = 0x80; b < 0x100; ++b) set('.', b);
  return bits;
}();

/// `word` (lower case) at `p` (with `left` bytes), in any case.
template <std::size_t N>
bool word_at(const unsigned char* p, std::size_t left, const char (&word)[N]) {
  if (left < N - 1) return false;
  for (std::size_t i = 0; i < N - 1; ++i) {
    if ((p[i] | 0x20) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

/// `literal` at `p` (with `left` bytes), case as written.
template <std::size_t N>
bool literal_at(const unsigned char* p, std::size_t left, const char (&literal)[N]) {
  return left >= N - 1 && std::memcmp(p, literal, N - 1) == 0;
}

/// Whether every byte of `text` is of class `cls`.
bool all_of_class(std::string_view text, std::uint8_t cls) {
  for (const char c : text) {
    if (!(kClasses[static_cast<unsigned char>(c)] & cls)) return false;
  }
  return true;
}

/// The longest chain of runs of hex digits joined by single colons: the hex digits before a
/// colon, the whole stretches of hex digits between colons, the hex digits after the last.
unsigned longest_hex_chain(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto hex = [&](std::size_t i) { return (kClasses[p[i]] & kHexDigit) != 0; };
  unsigned longest = 0, groups = 0;  // runs of the chain up to the current colon
  std::size_t previous = std::string_view::npos;
  for (std::size_t at = 0; at < n;) {
    const void* found = std::memchr(p + at, ':', n - at);
    if (!found) break;
    const std::size_t c = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - p);
    bool joined = previous != std::string_view::npos && c > previous + 1;
    for (std::size_t i = previous + 1; joined && i < c; ++i) joined = hex(i);
    groups = joined ? groups + 1 : (c > 0 && hex(c - 1) ? 1 : 0);
    if (groups > 0 && c + 1 < n && hex(c + 1)) longest = std::max(longest, groups + 1);
    previous = c;
    at = c + 1;
  }
  return longest;
}

constexpr bool is_ascii_word(unsigned c) { return c < 0x80 && (kClasses[c] & kWordByte); }

/// Whether a key word of `length` bytes at `at` of an ASCII line may begin a key that a
/// separator follows: the rest of the key (letters, digits, "_", "-"), an escaped or plain
/// quote, whitespace, then ":" or "=", or the line's end before the separator (the key may
/// reach a later line). Every key rule's match needs that after its key word; a non-ASCII
/// character on the way may be a letter or a space, so it may.
bool separator_may_follow(const unsigned char* at, std::size_t left, std::size_t length) {
  std::size_t j = length;
  while (j < left && (is_ascii_word(at[j]) || at[j] == '-')) ++j;
  if (j < left && at[j] == '\\') ++j;
  if (j < left && (at[j] == '"' || at[j] == '\'')) ++j;
  while (j < left && (at[j] <= ' ' || at[j] == 0x7f)) ++j;
  return j == left || at[j] >= 0x80 || at[j] == ':' || at[j] == '=';
}

/// Whether whitespace (or the line's end) follows the word "bearer" at `at`, as its rule needs.
bool space_may_follow(const unsigned char* at, std::size_t left, std::size_t length) {
  return length == left || at[length] <= ' ' || at[length] >= 0x7f;
}

/// Whether an ASCII line holds four numbers of one to three digits joined by dots, as every
/// IPv4 match needs.
bool has_dotted_quad(std::string_view line) {
  unsigned digits = 0,
           joined = 0;  // digits of the current number; numbers before it, each with a dot
  for (const char ch : line) {
    if (ch >= '0' && ch <= '9') {
      if (++digits == 1 && joined >= 3) return true;
    } else if (ch == '.') {
      joined = digits == 0 ? 0 : (digits <= 3 && joined > 0 ? joined + 1 : 1);
      digits = 0;
    } else {
      digits = joined = 0;
    }
  }
  return false;
}

/// Whether `c` may stand in an IPv6 address's run: a hex digit or a colon.
constexpr bool in_hex_run(unsigned c) { return c == ':' || (kClasses[c] & kHexDigit); }

/// A whole run of hex digits and colons, [begin, end), with its colons counted.
struct HexRun {
  std::size_t begin, end;
  std::size_t colons;
  bool double_colon;  ///< it holds "::"
};

/// The run of the first colon at or after `from` in the `n` bytes at `p`, walked back no
/// further than `from`; none when no colon is left.
std::optional<HexRun> colon_run(const unsigned char* p, std::size_t n, std::size_t from) {
  const void* colon = std::memchr(p + from, ':', n - from);
  if (!colon) return std::nullopt;
  std::size_t begin = static_cast<std::size_t>(static_cast<const unsigned char*>(colon) - p);
  while (begin > from && in_hex_run(p[begin - 1])) --begin;
  HexRun run{begin, begin, 0, false};
  for (; run.end < n && in_hex_run(p[run.end]); ++run.end) {
    if (p[run.end] != ':') continue;
    ++run.colons;
    if (run.end > begin && p[run.end - 1] == ':') run.double_colon = true;
  }
  return run;
}

/// Whether an ASCII line holds a run of hex digits and colons that may be an IPv6 address: it
/// holds "::" or seven colons, and no ASCII word character stands right before or after it
/// (the rule's lookarounds; a colon cannot, the run being whole).
bool has_ipv6_run(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n;) {
    const auto run = colon_run(p, n, i);
    if (!run) return false;
    const bool word_before = run->begin > 0 && is_ascii_word(p[run->begin - 1]);
    const bool word_after = run->end < n && is_ascii_word(p[run->end]);
    if ((run->double_colon || run->colons >= 7) && !word_before && !word_after) return true;
    i = run->end;
  }
  return false;
}

/// Where in 16 bytes at `p` (17 readable) a pair of bytes may begin a key word, a literal or a
/// dotted digit, as `kPairs` has them (letters in any case, more than it: the scanner checks
/// each place), and where a non-ASCII byte stands: one bit per byte, and those bytes' bits.
struct BlockHits {
  unsigned candidates;
  unsigned high;
};

BlockHits block_hits(const unsigned char* p) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i v = _mm_or_si128(raw, case_bit), w = _mm_or_si128(next, case_bit);
  auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i w_e = eq(w, 'e'), w_s = eq(w, 's'), w_o = eq(w, 'o'), w_i = eq(w, 'i');
  __m128i hit = _mm_and_si128(eq(v, 'b'), w_e);
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'l'), w_i));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'p'), eq(w, 'a')));
  hit = _mm_or_si128(
      hit,
      _mm_and_si128(eq(v, 'a'), _mm_or_si128(_mm_or_si128(eq(w, 'p'), eq(w, 'u')), eq(w, 'k'))));
  hit = _mm_or_si128(hit, _mm_and_si128(_mm_or_si128(eq(v, 't'), eq(v, 'h')), w_o));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 's'), _mm_or_si128(w_e, w_s)));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'u'), w_s));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'e'), eq(w, 'y')));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'g'), _mm_or_si128(eq(w, 'h'), w_i)));
  // Punctuation as written.
  hit = _mm_or_si128(hit, _mm_and_si128(eq(raw, '-'), eq(next, '-')));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(raw, ':'), _mm_or_si128(eq(next, ':'), eq(next, '/'))));
  const __m128i digit_offset = _mm_sub_epi8(next, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_offset, _mm_set1_epi8(9)), digit_offset);
  const __m128i next_high = _mm_cmplt_epi8(next, _mm_setzero_si128());
  hit = _mm_or_si128(hit, _mm_and_si128(eq(raw, '.'), _mm_or_si128(digit, next_high)));
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(raw));
  return {static_cast<unsigned>(_mm_movemask_epi8(hit)) | high, high};
}

/// Whether any of the `n` bytes at `p` is above 0x7f.
bool any_high(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  __m128i all = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16)
    all = _mm_or_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  unsigned tail = 0;
  for (; i < n; ++i) tail |= p[i];
  return _mm_movemask_epi8(all) != 0 || tail >= 0x80;
}

/// Whether `line` holds, at or after `from`, the last line of a private key block:
/// "-----END", words of capitals and digits each after a space, the last two "PRIVATE" and
/// "KEY", then "-----".
bool has_key_end(std::string_view line, std::size_t from) {
  constexpr std::string_view kEnd = "-----END";
  auto capital_or_digit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (auto at = line.find(kEnd, from); at != std::string_view::npos;
       at = line.find(kEnd, at + 1)) {
    std::size_t i = at + kEnd.size();
    std::string_view last, before_last;
    while (i < line.size() && line[i] == ' ') {
      const std::size_t word = i + 1;
      std::size_t j = word;
      while (j < line.size() && capital_or_digit(line[j])) ++j;
      if (j == word) break;
      before_last = last;
      last = line.substr(word, j - word);
      i = j;
    }
    if (before_last == "PRIVATE" && last == "KEY" && line.substr(i).starts_with("-----")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// --- the scanner ---------------------------------------------------------------------------

/// One body on purpose: the per-place switch is the inner loop of every redaction, and it shares
/// the line's ASCII verdict and dot count with the block walk below it.
Scan scan(std::string_view text, std::uint32_t reaching, std::size_t readable) {
  std::uint32_t features = 0;
  std::ptrdiff_t last_key = -1;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  readable = std::max(readable, n);
  const bool ascii = !any_high(p, n);
  // On an ASCII line a key word counts only where its rule's separator may follow it.
  auto key = [&](const unsigned char* at, std::size_t left, std::size_t length, std::uint32_t bit) {
    return !ascii || separator_may_follow(at, left, length) ? bit : 0u;
  };
  unsigned dotted = 0;
  // Every place checked begins a pair of bytes of the text: the last byte begins none.
  auto visit = [&](std::size_t i) {
    const unsigned c = p[i];
    const unsigned char* at = p + i;
    const std::size_t left = n - i;
    std::uint32_t here = 0;
    switch (c | 0x20) {
      case 'b':
        if (word_at(at, left, "bearer") && (!ascii || space_may_follow(at, left, 6)))
          here |= kBearer;
        break;
      case 'l':
        if (word_at(at, left, "license")) here |= key(at, left, 7, kLicense);
        break;
      case 'p':
        if (word_at(at, left, "passw")) here |= key(at, left, 5, kPassw);
        break;
      case 'a':
        if (word_at(at, left, "api")) here |= key(at, left, 3, kApi);
        if (word_at(at, left, "authorization")) here |= key(at, left, 13, kAuthorization);
        if (literal_at(at, left, "AKIA")) here |= kAkia;
        break;
      case 't':
        if (word_at(at, left, "token")) here |= key(at, left, 5, kToken);
        break;
      case 's':
        if (word_at(at, left, "secret")) here |= key(at, left, 6, kSecret);
        if (word_at(at, left, "ssid")) here |= key(at, left, 4, kSsid);
        break;
      case 'u':
        if (word_at(at, left, "user")) {
          here |= key(at, left, 4, kUser);
          // "/Users/" and its kin for the home folder rule.
          if (!ascii || (i > 0 && (p[i - 1] == '/' || p[i - 1] == '\\'))) here |= kHome;
        }
        break;
      case 'h':
        if (word_at(at, left, "host")) here |= key(at, left, 4, kHost);
        if (word_at(at, left, "home") && (!ascii || (i > 0 && p[i - 1] == '/'))) here |= kHome;
        break;
      case 'e':
        if (literal_at(at, left, "eyJ")) here |= kEyJ;
        break;
      case 'g':
        if (left >= 4 && at[0] == 'g' && at[1] == 'h' && at[3] == '_' &&
            (at[2] == 'p' || at[2] == 'o' || at[2] == 'u' || at[2] == 's' || at[2] == 'r')) {
          here |= kGithubPrefix;
        }
        if (literal_at(at, left, "github_pat_")) here |= kGithubPrefix;
        break;
      case '-':
        if (literal_at(at, left, "-----BEGIN")) here |= kPemBegin;
        break;
      case ':':
        if (literal_at(at, left, "://")) here |= kScheme;
        if (literal_at(at, left, "::")) here |= kIpv6Shape;
        break;
      case '.':
        if (++dotted >= 3) here |= kDottedDigits;
        break;
      default:
        // U+017F and U+212A match "s" and "k" in any case: every key word may be there.
        if (literal_at(at, left, "\xc5\xbf") || literal_at(at, left, "\xe2\x84\xaa")) {
          here |= kAnyKeyWord | kFoldsToAscii;
        }
        break;
    }
    features |= here;
    if (here & reaching) last_key = static_cast<std::ptrdiff_t>(i);
  };
  const std::size_t pairs = n == 0 ? 0 : n - 1;
  std::size_t k = 0;
  for (; k < pairs && k + 17 <= readable; k += 16) {
    unsigned hits = block_hits(p + k).candidates;
    if (pairs - k < 16) hits &= (1u << (pairs - k)) - 1;
    for (; hits; hits &= hits - 1) visit(k + static_cast<std::size_t>(__builtin_ctz(hits)));
  }
  for (std::size_t i = k; i < pairs; ++i) {
    const unsigned pair = unsigned{p[i]} << 8 | p[i + 1];
    if (kPairs[pair >> 6] >> (pair & 63) & 1) visit(i);
  }
  if ((features & kDottedDigits) && ascii && !has_dotted_quad(text)) features &= ~kDottedDigits;
  if (!ascii) features |= kNonAscii;
  const unsigned chain = longest_hex_chain(text);
  if (chain >= 6) features |= kSixGroups;
  if (chain >= 8) features |= kIpv6Shape;
  return {features, last_key, ascii};
}

// --- the pieces -------------------------------------------------------------------------

Result<void, RedactionError> for_each_piece(std::string_view text, std::uint32_t reaching_words,
                                            std::uint32_t before_block, const PieceFn& piece) {
  std::size_t start = 0, at = 0;
  std::uint32_t features = 0;
  bool reaching = false;  // a key word above may still reach its value below
  bool in_block = false;  // a private key block above may not have ended
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, end - at);
    Scan s = scan(line, reaching_words, text.size() - at);
    // A line that no earlier rule can change (nothing else on it, no key above reaching it, no
    // private key block open) keeps its runs of hex digits and colons with their neighbours,
    // so the IPv6 rule needs one that may be an address.
    if (s.features == kIpv6Shape && s.ascii && !reaching && !in_block && !has_ipv6_run(line)) {
      s.features = 0;
    }
    // A block's last line ends it only when no rule before the block rule can have changed
    // that line.
    const bool untouched = !reaching && !(s.features & before_block);
    if (s.features & kPemBegin) {
      // The block's first line ends at the first "-----" after the last "-----BEGIN".
      const auto dashes = line.find('-', line.rfind("-----BEGIN") + 10);
      in_block = !(untouched && dashes != std::string_view::npos && has_key_end(line, dashes + 5));
    } else if (in_block) {
      in_block = !(untouched && has_key_end(line, 0));
    }
    // After a key word only what may follow a key before its value's line break, or a line
    // a key word above reaches over.
    const bool key_at_end =
        s.last_key >= 0 &&
        all_of_class(line.substr(static_cast<std::size_t>(s.last_key)), kMayFollowKey);
    reaching = key_at_end || (reaching && all_of_class(line, kMayStandBetween));
    features |= s.features;
    at = end;
    if (!reaching && !in_block) {
      if (auto r = piece(text.substr(start, end - start), features); !r) return r;
      start = end;
      features = 0;
    }
  }
  if (start < text.size()) return piece(text.substr(start), features);
  return {};
}

// --- where a match can start ---------------------------------------------------------------

// The helpers of `next` are inline, as they were when defined in the class: they run in its
// inner loop and are called from here only.

inline std::size_t WordStarts::first_byte(const unsigned char* p, std::size_t at,
                                          std::size_t limit) {
  while (at < limit && (p[at] & 0xc0) == 0x80) ++at;
  return at;
}

inline std::size_t WordStarts::next_first_letter(const unsigned char* p, std::size_t k,
                                                 std::size_t n) const {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  for (; k + 17 <= n; k += 16) {
    Bytes v, w;
    std::memcpy(&v, p + k, sizeof v);
    std::memcpy(&w, p + k + 1, sizeof w);
    v |= 0x20;
    w |= 0x20;
    const auto hit = ((v == firsts[0]) & (w == seconds[0])) |
                     ((v == firsts[1]) & (w == seconds[1])) |
                     ((v == firsts[2]) & (w == seconds[2]));
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof halves);
    if (halves[0] | halves[1]) break;
  }
  for (; k + 1 < n; ++k) {
    const unsigned char c = p[k] | 0x20, d = p[k + 1] | 0x20;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      if (c == firsts[i] && d == seconds[i]) return k;
    }
  }
  return n;
}

inline std::size_t WordStarts::holds_word(const unsigned char* at, std::size_t left) const {
  for (const auto w : words) {
    if (w.size() < 2 || left < w.size() || (at[0] | 0x20) != static_cast<unsigned char>(w[0]) ||
        (at[1] | 0x20) != static_cast<unsigned char>(w[1])) {
      continue;
    }
    std::size_t i = 2;
    while (i < w.size() && (at[i] | 0x20) == static_cast<unsigned char>(w[i])) ++i;
    if (i == w.size()) return w.size();
  }
  return 0;
}

inline bool WordStarts::may_follow(const unsigned char* at, std::size_t left,
                                   std::size_t length) const {
  return follows_ == Follows::Space ? space_may_follow(at, left, length)
                                    : separator_may_follow(at, left, length);
}

Start WordStarts::next(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (;;) {
    if (!(have_range && from <= word_at)) {
      std::size_t k = from;
      for (;; ++k) {
        k = next_first_letter(p, k, n);
        if (k >= n) return {std::string_view::npos, false};
        const std::size_t length = holds_word(p + k, n - k);
        if (length && (!ascii_ || may_follow(p + k, n - k, length))) break;
      }
      std::size_t w = k;
      while (w > from && (kClasses[p[w - 1]] & kWordByte)) {
        if (have_run && w - 1 == run_checked) {
          w = std::max(run_start, from);
          break;
        }
        --w;
      }
      have_run = true;
      run_start = w;
      run_checked = k;
      have_range = true;
      word_at = k;
      range_start = w >= from + 2 ? w - 2 : from;
      if (k - w > kLongRun) {
        have_range = false;
        return {first_byte(p, range_start, k), false};
      }
    }
    if (!ascii_) return {first_byte(p, std::max(from, range_start), word_at), true};
    for (std::size_t q = std::max(from, range_start); q <= run_start; ++q) {
      if (q == run_start || p[q] == '\\' || p[q] == '"' || p[q] == '\'') return {q, true};
    }
    // Nothing left to try before this word: on to the next.
    have_range = false;
    from = word_at + 1;
  }
}

Start RunStarts::next(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every run worth trying holds a colon.
  for (std::size_t i = from; i < n;) {
    const auto run = colon_run(p, n, i);
    if (!run) break;
    const bool starts_run = run->begin == 0 || !in_hex_run(p[run->begin - 1]);
    const bool word_after = run->end < n && is_ascii_word(p[run->end]);
    if (starts_run && (run->double_colon || run->colons >= 7) && !word_after) {
      return {run->begin, true};
    }
    i = run->end;
  }
  return {std::string_view::npos, false};
}

Start NumberStarts::next(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto digit_length = [&](std::size_t i) -> std::size_t {
    if (p[i] >= '0' && p[i] <= '9') return 1;
    if (p[i] < 0xc0) return 0;
    std::size_t j = i + 1;
    while (j < n && (p[j] & 0xc0) == 0x80) ++j;
    return j - i;
  };
  for (std::size_t i = from; i < n; ++i) {
    if (!digit_length(i)) continue;
    if (i > 0 && p[i - 1] < 0x80 && (kClasses[p[i - 1]] & kWordByte)) continue;
    std::size_t j = i;
    for (int digits = 0; digits < 3 && j < n; ++digits) {
      const std::size_t len = digit_length(j);
      if (!len) break;
      j += len;
      if (j < n && p[j] == '.') return {i, true};
    }
  }
  return {std::string_view::npos, false};
}

}  // namespace ovix::doctor::internal
