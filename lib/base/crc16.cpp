#include "base/crc16.hpp"

#include <array>
#include <cstring>

#include "base/crc16_internal.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVIX_CRC16_CLMUL 1
#endif

namespace ovix::base {
namespace internal {
namespace {

constexpr std::uint16_t kPoly = 0x1021;

// Table of the MSB-first polynomial 0x1021, sliced 8 ways: table[k][b] is the CRC
// contribution of byte b followed by k zero bytes, so 8 input bytes fold in one step.
constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint16_t crc = static_cast<std::uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPoly : crc << 1);
    }
    t[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      std::uint16_t prev = t[k - 1][b];
      t[k][b] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}();

}  // namespace

std::uint16_t crc16_ibm3740_table(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = kCrcTables;
  while (n >= 8) {
    // The first two bytes meet the running CRC; the other six enter as fresh data.
    std::uint8_t b0 = static_cast<std::uint8_t>(p[0] ^ (crc >> 8));
    std::uint8_t b1 = static_cast<std::uint8_t>(p[1] ^ (crc & 0xFF));
    crc = static_cast<std::uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                     t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p++]);
  }
  return crc;
}

#ifdef OVIX_CRC16_CLMUL

namespace {

// The message is a polynomial over GF(2) whose first bit is the highest power. Loaded
// byte-reversed, 16 message bytes are a 128-bit polynomial with bit i the coefficient of x^i.
// Folding keeps a 128-bit value congruent to the message read so far (times the right power
// of x) modulo the CRC polynomial P: for a block B = H x^64 + L that stands d bits ahead of
// the next one, B x^d = H (x^(d+64) mod P) + L (x^d mod P) (mod P), and each product of a
// 64-bit half and a 16-bit constant has fewer than 80 bits. What is left at the end, 16 bytes
// and a tail, goes through the table, which starts from 0 because the initial value was
// folded into the first two bytes.

/// x^n mod P, the 16-bit remainder.
constexpr std::uint64_t x_pow_mod(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x10000u | kPoly;
  }
  return r;
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load_reversed(const std::uint8_t* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

/// x folded forward over the distance its constants were made for: the high half times
/// the low qword of k, the low half times its high qword.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x01), _mm_clmulepi64_si128(x, k, 0x10));
}

/// The two constants of a fold over `distance_bits`, computed at compile time.
template <unsigned distance_bits>
__attribute__((target("pclmul,ssse3"))) inline __m128i fold_constants() {
  constexpr auto low_half = static_cast<long long>(x_pow_mod(distance_bits));
  constexpr auto high_half = static_cast<long long>(x_pow_mod(distance_bits + 64));
  return _mm_set_epi64x(low_half, high_half);
}

#define OVIX_WIDE_TARGET "avx512f,avx512bw,vpclmulqdq,pclmul,ssse3"

/// Four consecutive 16-byte blocks, each byte-reversed in its own 128-bit lane.
__attribute__((target(OVIX_WIDE_TARGET))) inline __m512i load_reversed_x4(const std::uint8_t* p) {
  // Byte 15 - i of each lane to position i (the shuffle works within lanes).
  const __m512i reverse = _mm512_set4_epi32(0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F);
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

__attribute__((target(OVIX_WIDE_TARGET))) inline __m512i fold_x4(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x01),
                          _mm512_clmulepi64_epi128(x, k, 0x10));
}

template <unsigned distance_bits>
__attribute__((target(OVIX_WIDE_TARGET))) inline __m512i fold_constants_x4() {
  constexpr auto low_half = static_cast<long long>(x_pow_mod(distance_bits));
  constexpr auto high_half = static_cast<long long>(x_pow_mod(distance_bits + 64));
  return _mm512_set4_epi64(low_half, high_half, low_half, high_half);
}

/// Folds 256-byte strides with four 512-bit registers (sixteen lanes of 16 bytes), then
/// 64-byte blocks with one, and returns the 128-bit value congruent to the bytes read (at
/// least 256, and whole 64-byte blocks); `p` and `n` move past what was read. `first` enters the
/// first lane (the running CRC folded in).
__attribute__((target(OVIX_WIDE_TARGET))) __m128i fold_wide(const std::uint8_t*& p, std::size_t& n,
                                                            __m128i first) {
  __m512i x0 =
      _mm512_xor_si512(load_reversed_x4(p), _mm512_inserti32x4(_mm512_setzero_si512(), first, 0));
  __m512i x1 = load_reversed_x4(p + 64);
  __m512i x2 = load_reversed_x4(p + 128);
  __m512i x3 = load_reversed_x4(p + 192);
  p += 256;
  n -= 256;
  const __m512i k2048 = fold_constants_x4<2048>();
  while (n >= 256) {
    x0 = _mm512_xor_si512(fold_x4(x0, k2048), load_reversed_x4(p));
    x1 = _mm512_xor_si512(fold_x4(x1, k2048), load_reversed_x4(p + 64));
    x2 = _mm512_xor_si512(fold_x4(x2, k2048), load_reversed_x4(p + 128));
    x3 = _mm512_xor_si512(fold_x4(x3, k2048), load_reversed_x4(p + 192));
    p += 256;
    n -= 256;
  }
  // Four registers 64 bytes apart into one, which goes on over whole 64-byte blocks; then its
  // four lanes 16 bytes apart into one.
  const __m512i k512 = fold_constants_x4<512>();
  x3 = _mm512_xor_si512(_mm512_xor_si512(fold_x4(x0, fold_constants_x4<1536>()),
                                         fold_x4(x1, fold_constants_x4<1024>())),
                        _mm512_xor_si512(fold_x4(x2, k512), x3));
  while (n >= 64) {
    x3 = _mm512_xor_si512(fold_x4(x3, k512), load_reversed_x4(p));
    p += 64;
    n -= 64;
  }
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, x3);
  const __m128i lane0 = lanes[0], lane1 = lanes[1], lane2 = lanes[2], lane3 = lanes[3];
  return _mm_xor_si128(
      _mm_xor_si128(fold(lane0, fold_constants<384>()), fold(lane1, fold_constants<256>())),
      _mm_xor_si128(fold(lane2, fold_constants<128>()), lane3));
}

bool has_wide_clmul() noexcept {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("vpclmulqdq");
  return has;
}

}  // namespace

bool crc16_has_clmul() noexcept {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return has;
}

__attribute__((target("pclmul,ssse3"))) std::uint16_t crc16_ibm3740_clmul(
    std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n < 32) return crc16_ibm3740_table(bytes, crc);

  // The running CRC enters as the first two message bytes' XOR (bits 127..112).
  const __m128i init = _mm_set_epi64x(static_cast<long long>(std::uint64_t{crc} << 48), 0);
  __m128i x0;
  if (n >= 256 + 16 && has_wide_clmul()) {
    // The wide fold leaves at least 16 bytes for the narrow loop to fold onto.
    n -= 16;
    x0 = fold_wide(p, n, init);
    n += 16;
    x0 = _mm_xor_si128(fold(x0, fold_constants<128>()), load_reversed(p));
  } else {
    x0 = _mm_xor_si128(load_reversed(p), init);
  }
  p += 16;
  n -= 16;

  if (n >= 64 + 48) {
    // Four lanes 64 bytes apart, so the multiplications of one step run side by side.
    __m128i x1 = load_reversed(p);
    __m128i x2 = load_reversed(p + 16);
    __m128i x3 = load_reversed(p + 32);
    p += 48;
    n -= 48;
    const __m128i k512 = fold_constants<512>();
    while (n >= 64) {
      x0 = _mm_xor_si128(fold(x0, k512), load_reversed(p));
      x1 = _mm_xor_si128(fold(x1, k512), load_reversed(p + 16));
      x2 = _mm_xor_si128(fold(x2, k512), load_reversed(p + 32));
      x3 = _mm_xor_si128(fold(x3, k512), load_reversed(p + 48));
      p += 64;
      n -= 64;
    }
    x0 = _mm_xor_si128(
        _mm_xor_si128(fold(x0, fold_constants<384>()), fold(x1, fold_constants<256>())),
        _mm_xor_si128(fold(x2, fold_constants<128>()), x3));
  }
  // The last whole blocks (at most three after the loops above) fold side by side, each
  // over its own distance to the end.
  while (n >= 64) {
    x0 = _mm_xor_si128(
        _mm_xor_si128(fold(x0, fold_constants<512>()),
                      fold(load_reversed(p), fold_constants<384>())),
        _mm_xor_si128(fold(load_reversed(p + 16), fold_constants<256>()),
                      _mm_xor_si128(fold(load_reversed(p + 32), fold_constants<128>()),
                                    load_reversed(p + 48))));
    p += 64;
    n -= 64;
  }
  switch (n / 16) {
    case 3:
      x0 = _mm_xor_si128(
          _mm_xor_si128(fold(x0, fold_constants<384>()),
                        fold(load_reversed(p), fold_constants<256>())),
          _mm_xor_si128(fold(load_reversed(p + 16), fold_constants<128>()), load_reversed(p + 32)));
      break;
    case 2:
      x0 = _mm_xor_si128(_mm_xor_si128(fold(x0, fold_constants<256>()),
                                       fold(load_reversed(p), fold_constants<128>())),
                         load_reversed(p + 16));
      break;
    case 1:
      x0 = _mm_xor_si128(fold(x0, fold_constants<128>()), load_reversed(p));
      break;
    default:
      break;
  }
  p += n / 16 * 16;
  n %= 16;

  // The folded value as 16 message bytes, high degree first, then the tail.
  alignas(16) std::uint8_t rest[32];
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x0, reverse));
  if (n != 0) std::memcpy(rest + 16, p, n);
  return crc16_ibm3740_table({rest, 16 + n}, 0);
}

#else

bool crc16_has_clmul() noexcept { return false; }

std::uint16_t crc16_ibm3740_clmul(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  return crc16_ibm3740_table(bytes, crc);
}

#endif

}  // namespace internal

std::uint16_t crc16_ibm3740(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  // Short inputs stay on the table; the folding pays off from a few dozen bytes on.
  if (bytes.size() >= 32 && internal::crc16_has_clmul()) {
    return internal::crc16_ibm3740_clmul(bytes, crc);
  }
  return internal::crc16_ibm3740_table(bytes, crc);
}

}  // namespace ovix::base
