#include "sdk/telemetry/small_gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace ovix::sdk {
namespace small_gzip {

// The encoder follows zlib's level 1 step by step: its fast parse (no lazy matching; at most
// four candidates per position, a match of 8 is good enough, the strings inside a match of up
// to 4 bytes are hashed), its hash of three bytes, and its block choice between stored,
// fixed and dynamic codes with its tree construction. The input is one block (zlib ends a
// block at 16,383 symbols, far above the size limit), and all of it is in the window at once.

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr int kMaxChain = 4;
constexpr int kNiceLength = 8;
constexpr int kMaxInsertLength = 4;
constexpr int kHashBits = 15;
constexpr std::uint32_t kHashMask = (1u << kHashBits) - 1;
constexpr int kHashShift = (kHashBits + kMinMatch - 1) / kMinMatch;

constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDCodes = 30;
constexpr int kBlCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBlBits = 7;
constexpr int kRep3To6 = 16;
constexpr int kRepZero3To10 = 17;
constexpr int kRepZero11To138 = 18;

constexpr int kExtraLengthBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDistBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBlBits[kBlCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr int kBlOrder[kBlCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

// The low `len` bits of `code` (len 1 to 15) in reverse order.
unsigned reverse_bits(unsigned code, int len) {
  static constexpr auto kReversed = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned r = 0;
      for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
      t[i] = static_cast<std::uint8_t>(r);
    }
    return t;
  }();
  const unsigned reversed16 =
      (static_cast<unsigned>(kReversed[code & 0xff]) << 8) | kReversed[(code >> 8) & 0xff];
  return reversed16 >> (16 - len);
}

// A Huffman tree of the block: leaves first, then the inner nodes the construction adds.
struct Tree {
  std::array<std::uint16_t, kHeapSize> freq{};
  std::array<std::uint16_t, kHeapSize> code{};
  std::array<std::uint8_t, kHeapSize + 1> len{};  // one past the last code: the scan's guard
  std::array<std::uint16_t, kHeapSize> dad{};
  int max_code = 0;
};

// Codes from bit lengths, the shortest first, each written in reverse for the LSB-first stream.
void gen_codes(const std::uint8_t* lens, std::uint16_t* codes, int max_code,
               const std::uint16_t* bl_count) {
  std::uint16_t next_code[kMaxBits + 1];
  unsigned code = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = static_cast<std::uint16_t>(code);
  }
  for (int n = 0; n <= max_code; ++n) {
    const int len = lens[n];
    if (len == 0) continue;
    codes[n] = static_cast<std::uint16_t>(reverse_bits(next_code[len]++, len));
  }
}

// Where a block's codes are read from: a built tree or the fixed codes.
struct Codes {
  const std::uint16_t* code;
  const std::uint8_t* len;
};

struct StaticTables {
  std::uint8_t length_code[256];
  std::uint8_t dist_code[512];
  int base_length[kLengthCodes];
  int base_dist[kDCodes];
  std::uint16_t literal_code[288];  // the fixed codes
  std::uint8_t literal_len[288];
  std::uint16_t distance_code[kDCodes];  // the fixed distance codes, 5 bits each
  std::uint8_t distance_len[kDCodes];

  StaticTables() {
    int length = 0;
    int code = 0;
    for (code = 0; code < kLengthCodes - 1; ++code) {
      base_length[code] = length;
      for (int n = 0; n < (1 << kExtraLengthBits[code]); ++n)
        length_code[length++] = static_cast<std::uint8_t>(code);
    }
    base_length[kLengthCodes - 1] = 0;
    // Length 258 has its own code: the last of the table, in place of the 255 code 27 would give.
    length_code[length - 1] = static_cast<std::uint8_t>(code);
    int dist = 0;
    for (code = 0; code < 16; ++code) {
      base_dist[code] = dist;
      for (int n = 0; n < (1 << kExtraDistBits[code]); ++n)
        dist_code[dist++] = static_cast<std::uint8_t>(code);
    }
    dist >>= 7;
    for (; code < kDCodes; ++code) {
      base_dist[code] = dist << 7;
      for (int n = 0; n < (1 << (kExtraDistBits[code] - 7)); ++n) {
        dist_code[256 + dist++] = static_cast<std::uint8_t>(code);
      }
    }
    std::uint16_t bl_count[kMaxBits + 1] = {};
    int n = 0;
    for (; n <= 143; ++n) literal_len[n] = 8, ++bl_count[8];
    for (; n <= 255; ++n) literal_len[n] = 9, ++bl_count[9];
    for (; n <= 279; ++n) literal_len[n] = 7, ++bl_count[7];
    for (; n <= 287; ++n) literal_len[n] = 8, ++bl_count[8];
    gen_codes(literal_len, literal_code, kLCodes + 1, bl_count);
    for (n = 0; n < kDCodes; ++n) {
      distance_len[n] = 5;
      distance_code[n] = static_cast<std::uint16_t>(reverse_bits(static_cast<unsigned>(n), 5));
    }
  }

  int dist_code_of(unsigned dist) const {
    return dist < 256 ? dist_code[dist] : dist_code[256 + (dist >> 7)];
  }
};

const StaticTables& tables() {
  static const auto* t = new StaticTables();
  return *t;
}

// What a tree is built against: the fixed code lengths it is compared with, its extra bits
// and its longest code.
struct TreeKind {
  const std::uint8_t* fixed_len;
  const int* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

// LSB-first bits into a buffer the caller sized; `overrun` tells that it was too small.
class BitWriter {
 public:
  BitWriter(char* at, char* end) : at_(at), end_(end) {}
  void put(unsigned value, int length) {
    bits_ |= static_cast<std::uint64_t>(value) << count_;
    count_ += length;
    if (count_ >= 32) {
      if (end_ - at_ < 4) {
        overrun_ = true;
        bits_ = 0;
        count_ = 0;
        return;
      }
      for (int i = 0; i < 4; ++i) *at_++ = static_cast<char>(bits_ >> (8 * i));
      bits_ >>= 32;
      count_ -= 32;
    }
  }
  void put_code(const Codes& codes, int c) { put(codes.code[c], codes.len[c]); }
  // Writes out what is pending, padded with zero bits to the next byte.
  void align() {
    for (; count_ > 0; count_ -= 8) {
      if (at_ == end_) {
        overrun_ = true;
        return;
      }
      *at_++ = static_cast<char>(bits_ & 0xff);
      bits_ >>= 8;
    }
    bits_ = 0;
    count_ = 0;
  }
  void put_bytes(const void* data, std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) {
      overrun_ = true;
      return;
    }
    std::memcpy(at_, data, n);
    at_ += n;
  }
  char* at() const { return at_; }
  bool overrun() const { return overrun_; }

 private:
  char* at_;
  char* end_;
  std::uint64_t bits_ = 0;
  int count_ = 0;
  bool overrun_ = false;
};

struct Symbol {
  std::uint16_t dist;  // 0 for a literal
  std::uint16_t lc;    // the literal, or the match length minus 3
};

// A heap entry: the node's frequency and depth (compared in that order, as zlib compares
// them) above the node's index.
constexpr int kNodeBits = 10;
constexpr std::uint32_t heap_entry(std::uint32_t node, std::uint32_t freq, std::uint32_t depth) {
  return (((freq << 8) | depth) << kNodeBits) | node;
}
constexpr std::uint32_t node_of(std::uint32_t entry) { return entry & ((1u << kNodeBits) - 1); }
constexpr std::uint32_t freq_of(std::uint32_t entry) { return entry >> (kNodeBits + 8); }
constexpr std::uint32_t depth_of(std::uint32_t entry) { return (entry >> kNodeBits) & 0xff; }
static_assert(kHeapSize < (1 << kNodeBits));
// Frequencies stay below 2^14 (at most one symbol per input byte, the end of the block and one
// added code): the entry fits in 32 bits.
static_assert(kSmallGzipLimit + 2 < (1u << 14));

class Encoder {
 public:
  std::optional<std::string> encode(std::string_view text);

 private:
  std::uint32_t hash_at(std::size_t pos) const {
    return ((static_cast<std::uint32_t>(data_[pos]) << (2 * kHashShift)) ^
            (static_cast<std::uint32_t>(data_[pos + 1]) << kHashShift) ^ data_[pos + 2]) &
           kHashMask;
  }
  // Makes `pos` the head of its hash chain and gives the one before (0: none). The table of all
  // 32,768 heads is kept between streams and never cleared for one: each head carries the
  // count of the stream that set it, and a head of another stream reads as none. Position 0
  // reads as no position, as in zlib, where it is the empty head.
  std::uint32_t insert(std::size_t pos) {
    const std::uint32_t h = hash_at(pos);
    const std::uint32_t entry = heads_[h];
    const std::uint32_t previous = (entry >> 16) == generation_ ? entry & 0xffff : 0;
    heads_[h] = (generation_ << 16) | static_cast<std::uint32_t>(pos);
    prev_[pos] = static_cast<std::uint16_t>(previous);
    return previous;
  }
  int longest_match(std::size_t start, std::uint32_t candidate, std::size_t lookahead,
                    std::uint32_t& match_start) const;
  void parse();

  void build_tree(Tree& tree, const TreeKind& kind);
  void pq_down_heap(int k);
  void gen_bitlen(Tree& tree, const TreeKind& kind);
  void scan_tree(Tree& tree, int max_code);
  void send_tree(BitWriter& out, const Tree& tree, int max_code) const;
  int build_bl_tree();
  void compress_block(BitWriter& out, const Codes& ltree, const Codes& dtree) const;
  void flush_block(BitWriter& out);

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // Per hash: the stream's count << 16 | position; 0 is no stream's.
  std::vector<std::uint32_t> heads_ = std::vector<std::uint32_t>(1u << kHashBits);
  std::uint32_t generation_ = 0;  // this stream's count, 1 to 65,535
  std::vector<std::uint16_t> prev_ = std::vector<std::uint16_t>(kSmallGzipLimit);
  std::vector<Symbol> symbols_ = std::vector<Symbol>(kSmallGzipLimit);
  std::size_t symbol_count_ = 0;

  Tree ltree_, dtree_, bltree_;
  std::uint32_t heap_[kHeapSize] = {};
  int heap_len_ = 0;
  int heap_max_ = 0;
  std::uint16_t bl_count_[kMaxBits + 1] = {};
  std::uint64_t opt_len_ = 0;     // bits of the block with the dynamic trees
  std::uint64_t static_len_ = 0;  // bits with the fixed ones
};

// How many bytes from the start `a` and `b` have in common, up to `most`.
std::size_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t most) {
  std::size_t len = 0;
  for (; len + 8 <= most; len += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + len, 8);
    std::memcpy(&y, b + len, 8);
    if (x != y) return len + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
  }
  while (len < most && a[len] == b[len]) ++len;
  return len;
}

// zlib's search: up to four candidates along the hash chain, the first longest kept, stopping
// at a match as long as the nice length (or as the rest of the input).
int Encoder::longest_match(std::size_t start, std::uint32_t candidate, std::size_t lookahead,
                           std::uint32_t& match_start) const {
  int best_len = kMinMatch - 1;
  const int nice = static_cast<int>(std::min<std::size_t>(kNiceLength, lookahead));
  const std::size_t most = std::min<std::size_t>(kMaxMatch, lookahead);
  const std::uint8_t* scan = data_ + start;
  int chain = kMaxChain;
  do {
    const std::size_t len = common_length(scan, data_ + candidate, most);
    if (static_cast<int>(len) > best_len) {
      match_start = candidate;
      best_len = static_cast<int>(len);
      if (best_len >= nice) break;
    }
    candidate = prev_[candidate];
  } while (candidate > 0 && --chain != 0);
  return best_len;
}

void Encoder::parse() {
  Tree& lt = ltree_;
  Tree& dt = dtree_;
  const StaticTables& t = tables();
  Symbol* symbols = symbols_.data();
  std::size_t count = 0;
  std::size_t strstart = 0;
  std::size_t lookahead = size_;
  while (lookahead > 0) {
    std::uint32_t hash_head = 0;
    if (lookahead >= kMinMatch) hash_head = insert(strstart);
    int match_length = 0;
    std::uint32_t match_start = 0;
    if (hash_head != 0) match_length = longest_match(strstart, hash_head, lookahead, match_start);
    if (match_length >= kMinMatch) {
      const auto dist = static_cast<unsigned>(strstart - match_start);
      const int lc = match_length - kMinMatch;
      symbols[count++] = {static_cast<std::uint16_t>(dist), static_cast<std::uint16_t>(lc)};
      ++lt.freq[t.length_code[lc] + kLiterals + 1];
      ++dt.freq[t.dist_code_of(dist - 1)];
      lookahead -= static_cast<std::size_t>(match_length);
      if (match_length <= kMaxInsertLength && lookahead >= kMinMatch) {
        for (int k = 1; k < match_length; ++k) insert(strstart + static_cast<std::size_t>(k));
      }
      strstart += static_cast<std::size_t>(match_length);
    } else {
      symbols[count++] = {0, data_[strstart]};
      ++lt.freq[data_[strstart]];
      --lookahead;
      ++strstart;
    }
  }
  symbol_count_ = count;
}

// zlib's sift-down: on ties the right child and the entry above stay first. The child is picked
// without a branch: which one is smaller is as good as random, and a mispredicted branch per
// level cost more than the rest of the step.
void Encoder::pq_down_heap(int k) {
  const std::uint32_t v = heap_[k];
  const std::uint32_t v_key = v >> kNodeBits;
  const int len = heap_len_;
  int j = k << 1;
  while (j <= len) {
    // The right child when it exists and is not greater: chosen without a branch.
    const std::uint32_t left = heap_[j];
    const std::uint32_t right = heap_[j + 1];
    const bool take_right = (j < len) & ((right >> kNodeBits) <= (left >> kNodeBits));
    const std::uint32_t child = take_right ? right : left;
    j += take_right;
    if (v_key <= (child >> kNodeBits)) break;
    heap_[k] = child;
    k = j;
    j <<= 1;
  }
  heap_[k] = v;
}

void Encoder::gen_bitlen(Tree& tree, const TreeKind& kind) {
  const int max_code = tree.max_code;
  int overflow = 0;
  std::fill(std::begin(bl_count_), std::end(bl_count_), 0);
  tree.len[node_of(heap_[heap_max_])] = 0;  // the root
  int h = heap_max_ + 1;
  for (; h < kHeapSize; ++h) {
    const int n = static_cast<int>(node_of(heap_[h]));
    int bits = tree.len[tree.dad[n]] + 1;
    if (bits > kind.max_length) bits = kind.max_length, ++overflow;
    tree.len[n] = static_cast<std::uint8_t>(bits);
    if (n > max_code) continue;  // an inner node
    ++bl_count_[bits];
    const int xbits = n >= kind.extra_base ? kind.extra_bits[n - kind.extra_base] : 0;
    const std::uint64_t f = tree.freq[n];
    opt_len_ += f * static_cast<unsigned>(bits + xbits);
    if (kind.fixed_len != nullptr)
      static_len_ += f * static_cast<unsigned>(kind.fixed_len[n] + xbits);
  }
  if (overflow == 0) return;
  do {
    int bits = kind.max_length - 1;
    while (bl_count_[bits] == 0) --bits;
    --bl_count_[bits];
    bl_count_[bits + 1] = static_cast<std::uint16_t>(bl_count_[bits + 1] + 2);
    --bl_count_[kind.max_length];
    overflow -= 2;
  } while (overflow > 0);
  for (int bits = kind.max_length; bits != 0; --bits) {
    int n = bl_count_[bits];
    while (n != 0) {
      const int m = static_cast<int>(node_of(heap_[--h]));
      if (m > max_code) continue;
      if (tree.len[m] != static_cast<unsigned>(bits)) {
        opt_len_ += (static_cast<std::uint64_t>(bits) - tree.len[m]) * tree.freq[m];
        tree.len[m] = static_cast<std::uint8_t>(bits);
      }
      --n;
    }
  }
}

void Encoder::build_tree(Tree& tree, const TreeKind& kind) {
  int max_code = -1;
  heap_len_ = 0;
  heap_max_ = kHeapSize;
  for (int n = 0; n < kind.elems; ++n) {
    if (tree.freq[n] != 0) {
      heap_[++heap_len_] = heap_entry(static_cast<std::uint32_t>(n), tree.freq[n], 0);
      max_code = n;
    } else {
      tree.len[n] = 0;
    }
  }
  // At least two codes, so that a code of one bit exists.
  while (heap_len_ < 2) {
    const int node = max_code < 2 ? ++max_code : 0;
    heap_[++heap_len_] = heap_entry(static_cast<std::uint32_t>(node), 1, 0);
    tree.freq[node] = 1;
    --opt_len_;
    if (kind.fixed_len != nullptr) static_len_ -= kind.fixed_len[node];
  }
  tree.max_code = max_code;
  for (int n = heap_len_ / 2; n >= 1; --n) pq_down_heap(n);
  std::uint32_t node = static_cast<std::uint32_t>(kind.elems);
  do {
    const std::uint32_t n = heap_[1];
    heap_[1] = heap_[heap_len_--];
    pq_down_heap(1);
    const std::uint32_t m = heap_[1];
    heap_[--heap_max_] = n;
    heap_[--heap_max_] = m;
    const std::uint32_t freq = freq_of(n) + freq_of(m);
    tree.freq[node] = static_cast<std::uint16_t>(freq);
    tree.dad[node_of(n)] = tree.dad[node_of(m)] = static_cast<std::uint16_t>(node);
    heap_[1] = heap_entry(node, freq, std::max(depth_of(n), depth_of(m)) + 1);
    ++node;
    pq_down_heap(1);
  } while (heap_len_ >= 2);
  heap_[--heap_max_] = heap_[1];
  gen_bitlen(tree, kind);
  gen_codes(tree.len.data(), tree.code.data(), max_code, bl_count_);
}

// The run lengths of a tree's code lengths, counted into the code-length tree.
void Encoder::scan_tree(Tree& tree, int max_code) {
  int prevlen = -1;
  int nextlen = tree.len[0];
  int count = 0;
  int max_count = 7;
  int min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  tree.len[max_code + 1] = 0xff;  // guard: no code length
  for (int n = 0; n <= max_code; ++n) {
    const int curlen = nextlen;
    nextlen = tree.len[n + 1];
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      bltree_.freq[curlen] = static_cast<std::uint16_t>(bltree_.freq[curlen] + count);
    } else if (curlen != 0) {
      if (curlen != prevlen) ++bltree_.freq[curlen];
      ++bltree_.freq[kRep3To6];
    } else if (count <= 10) {
      ++bltree_.freq[kRepZero3To10];
    } else {
      ++bltree_.freq[kRepZero11To138];
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

void Encoder::send_tree(BitWriter& out, const Tree& tree, int max_code) const {
  const Codes bl{bltree_.code.data(), bltree_.len.data()};
  int prevlen = -1;
  int nextlen = tree.len[0];
  int count = 0;
  int max_count = 7;
  int min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  for (int n = 0; n <= max_code; ++n) {
    const int curlen = nextlen;
    nextlen = tree.len[n + 1];
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      do out.put_code(bl, curlen);
      while (--count != 0);
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        out.put_code(bl, curlen);
        --count;
      }
      out.put_code(bl, kRep3To6);
      out.put(static_cast<unsigned>(count - 3), 2);
    } else if (count <= 10) {
      out.put_code(bl, kRepZero3To10);
      out.put(static_cast<unsigned>(count - 3), 3);
    } else {
      out.put_code(bl, kRepZero11To138);
      out.put(static_cast<unsigned>(count - 11), 7);
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

int Encoder::build_bl_tree() {
  scan_tree(ltree_, ltree_.max_code);
  scan_tree(dtree_, dtree_.max_code);
  build_tree(bltree_, {nullptr, kExtraBlBits, 0, kBlCodes, kMaxBlBits});
  int max_blindex = kBlCodes - 1;
  for (; max_blindex >= 3; --max_blindex) {
    if (bltree_.len[kBlOrder[max_blindex]] != 0) break;
  }
  opt_len_ += 3 * (static_cast<std::uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
  return max_blindex;
}

void Encoder::compress_block(BitWriter& out, const Codes& ltree, const Codes& dtree) const {
  const StaticTables& t = tables();
  for (std::size_t i = 0; i < symbol_count_; ++i) {
    const Symbol s = symbols_[i];
    if (s.dist == 0) {
      out.put_code(ltree, s.lc);
      continue;
    }
    int code = t.length_code[s.lc];
    out.put_code(ltree, code + kLiterals + 1);
    if (const int extra = kExtraLengthBits[code]; extra != 0) {
      out.put(static_cast<unsigned>(s.lc - t.base_length[code]), extra);
    }
    const unsigned dist = s.dist - 1u;
    code = t.dist_code_of(dist);
    out.put_code(dtree, code);
    if (const int extra = kExtraDistBits[code]; extra != 0) {
      out.put(dist - static_cast<unsigned>(t.base_dist[code]), extra);
    }
  }
  out.put_code(ltree, kEndBlock);
}

// The one and last block: stored, fixed or dynamic codes, whichever zlib would pick.
void Encoder::flush_block(BitWriter& bits) {
  const StaticTables& t = tables();
  build_tree(ltree_, {t.literal_len, kExtraLengthBits, kLiterals + 1, kLCodes, kMaxBits});
  build_tree(dtree_, {t.distance_len, kExtraDistBits, 0, kDCodes, kMaxBits});
  const int max_blindex = build_bl_tree();
  std::uint64_t opt_lenb = (opt_len_ + 3 + 7) >> 3;
  const std::uint64_t static_lenb = (static_len_ + 3 + 7) >> 3;
  if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
  if (size_ + 4 <= opt_lenb) {
    bits.put(1, 3);  // stored, last
    bits.align();
    const auto n = static_cast<std::uint16_t>(size_);
    const auto inverse = static_cast<std::uint16_t>(~n);
    const unsigned char lengths[4] = {
        static_cast<unsigned char>(n & 0xff), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(inverse & 0xff), static_cast<unsigned char>(inverse >> 8)};
    bits.put_bytes(lengths, sizeof lengths);
    bits.put_bytes(data_, size_);
    return;
  }
  if (static_lenb == opt_lenb) {
    bits.put((1 << 1) + 1, 3);  // fixed codes, last
    compress_block(bits, {t.literal_code, t.literal_len}, {t.distance_code, t.distance_len});
  } else {
    bits.put((2 << 1) + 1, 3);  // dynamic codes, last
    const int lcodes = ltree_.max_code + 1;
    const int dcodes = dtree_.max_code + 1;
    const int blcodes = max_blindex + 1;
    bits.put(static_cast<unsigned>(lcodes - 257), 5);
    bits.put(static_cast<unsigned>(dcodes - 1), 5);
    bits.put(static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank) bits.put(bltree_.len[kBlOrder[rank]], 3);
    send_tree(bits, ltree_, lcodes - 1);
    send_tree(bits, dtree_, dcodes - 1);
    compress_block(bits, {ltree_.code.data(), ltree_.len.data()},
                   {dtree_.code.data(), dtree_.len.data()});
  }
  bits.align();
}

std::optional<std::string> Encoder::encode(std::string_view text) {
  data_ = reinterpret_cast<const std::uint8_t*>(text.data());
  size_ = text.size();
  // After 65,535 streams the counts start again, from a cleared table.
  if (++generation_ == 0x10000) {
    std::fill(heads_.begin(), heads_.end(), 0);
    generation_ = 1;
  }
  std::fill_n(ltree_.freq.begin(), kLCodes, 0);
  std::fill_n(dtree_.freq.begin(), kDCodes, 0);
  std::fill_n(bltree_.freq.begin(), kBlCodes, 0);
  ltree_.freq[kEndBlock] = 1;
  opt_len_ = static_len_ = 0;

  parse();
  // A stored block is the longest form: its 5 bytes of head, the header's 10, the trailer's 8.
  std::string out(size_ + 64, '\0');
  BitWriter bits(out.data(), out.data() + out.size());
  // The header zlib writes: no name, no time, "fastest" for level 1, made on Unix.
  bits.put_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03", 10);
  flush_block(bits);
  const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                                    reinterpret_cast<const Bytef*>(text.data()),
                                                    static_cast<uInt>(text.size())));
  const auto length = static_cast<std::uint32_t>(size_);
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  bits.put_bytes(trailer, sizeof trailer);
  if (bits.overrun()) return std::nullopt;
  out.resize(static_cast<std::size_t>(bits.at() - out.data()));
  return out;
}

}  // namespace small_gzip

std::optional<std::string> gzip_level1_small(std::string_view data) {
  if (data.size() > kSmallGzipLimit) return std::nullopt;
  thread_local small_gzip::Encoder encoder;
  return encoder.encode(data);
}

namespace {

// A deflate state kept between batches and reset before each: a reset stream writes the same
// bytes as a new one, without allocating and clearing its quarter megabyte of tables each time.
class GzipEncoder {
 public:
  GzipEncoder() {
    ready_ = deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipEncoder() {
    if (ready_) deflateEnd(&z_);
  }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  Result<std::string, std::string> encode(std::string_view data) {
    if (!ready_ || deflateReset(&z_) != Z_OK)
      return fail(std::string("failed to start the gzip encoder"));
    // zlib counts its input in 32 bits: a larger input would be cut short, not refused.
    if (data.size() > std::numeric_limits<uInt>::max())
      return fail(std::string("gzip input too large"));
    std::string out(deflateBound(&z_, static_cast<uLong>(data.size())) + 32, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z_, Z_FINISH);
    if (rc != Z_STREAM_END) return fail(std::string("gzip encoding failed"));
    out.resize(z_.total_out);
    return out;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

// A small input (a single event's queue file) is made without zlib's encoder, in the same
// bytes. For the others, the process keeps one encoder (never destroyed: a write may come from a
// thread still running while the process exits); a writer that finds it taken makes its own.
Result<std::string, std::string> gzip_level1(std::string_view data) {
  if (auto small = gzip_level1_small(data)) return std::move(*small);
  static std::mutex mutex;
  static auto* kept = new std::unique_ptr<GzipEncoder>();
  std::unique_ptr<GzipEncoder> encoder;
  {
    std::lock_guard lock(mutex);
    encoder = std::move(*kept);
  }
  if (!encoder) encoder = std::make_unique<GzipEncoder>();
  auto out = encoder->encode(data);
  std::lock_guard lock(mutex);
  if (!*kept) *kept = std::move(encoder);
  return out;
}

}  // namespace ovix::sdk
