// The per-sample kernels of the ADPCM codec, shared by the public classes (codec/adpcm.cc) and
// the vector lanes (codec/coding_paths.cc), which fall back to these wherever they cannot
// give the same result. Not part of the codec's interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/adpcm.h"

namespace codec {

// Step multipliers in Q14 (16384 = 1.0), by bits and magnitude.
inline constexpr int64_t kStep2[2] = {14336, 22016};
inline constexpr int64_t kStep3[4] = {14746, 15007, 19732, 26119};
inline constexpr int64_t kStep4[8] = {13654, 13654, 14746, 15007, 16896, 19732, 26119, 26119};

constexpr const int64_t* step_table(int bits) {
  return bits == 2 ? kStep2 : bits == 3 ? kStep3 : kStep4;
}

inline int64_t saturate(__int128 v) {
  constexpr __int128 kMax = INT64_MAX;
  constexpr __int128 kMin = INT64_MIN;
  return static_cast<int64_t>(v > kMax ? kMax : v < kMin ? kMin : v);
}

// One codeword's effect on the predictor, for any size of the values; returns the output
// sample. Right shifts of negative values are arithmetic (floor) in C++20, which the format
// relies on. Valid voice data keeps P and S small; corrupt data makes them grow without limit,
// so the arithmetic is done in 128 bits and held at the 64-bit limits instead of overflowing.
inline int16_t update_saturating(AdpcmState& st, const int64_t* k, bool neg, unsigned m) {
  st.p = saturate((__int128{4093} * st.p + 2048) >> 12);
  __int128 v = (2 * static_cast<__int128>(m) + 1) * st.s;
  if (neg) v = -v;
  st.p = saturate(st.p + ((v + 1) >> 1));
  st.s = saturate((__int128{st.s} * k[m] + 8192) >> 14);
  if (st.s < 5) st.s = 5;
  // 4 * P clamped to 16 bits, without computing 4 * P for huge P.
  return static_cast<int16_t>(4 * std::clamp<int64_t>(st.p, -8192, 8192) - (st.p >= 8192));
}

// The kernels, specialised for each codeword size so that the inner loops carry no branches on
// the size. Decoding looks each codeword up in small tables (the signed multiple of the step and
// the step factor); encoding finds the magnitude by comparing with all multiples of the step at
// once instead of subtracting step by step, which gives the same m.
template <int N>
struct Kernel {
  static constexpr unsigned kSign = 1u << (N - 1);
  static constexpr unsigned kMask = (1u << N) - 1;
  static constexpr unsigned kMaxM = kSign - 1;

  struct Tables {
    int64_t mult[1 << N];  // +-(2m + 1)
    int64_t k[1 << N];     // step factor of the magnitude
  };
  static constexpr Tables tables() {
    Tables t{};
    const int64_t* k = step_table(N);
    for (unsigned w = 0; w <= kMask; ++w) {
      int64_t m = w & kMaxM;
      t.mult[w] = (w & kSign) ? -(2 * m + 1) : 2 * m + 1;
      t.k[w] = k[m];
    }
    return t;
  }
  static constexpr Tables kTables = tables();
  static constexpr int64_t kSafe = int64_t{1} << 40;

  static int16_t output(int64_t p) {
    return static_cast<int16_t>(4 * std::clamp<int64_t>(p, -8192, 8192) - (p >= 8192));
  }

  static int16_t decode_one(AdpcmState& st, unsigned w) {
    // The 4-bit code 0000 never comes from the encoder; it resets the step first.
    if (N == 4 && w == 0) st.s = 4;
    if (st.s < kSafe && st.p < kSafe && st.p > -kSafe) [[likely]] {
      st.p = (4093 * st.p + 2048) >> 12;
      st.p += (kTables.mult[w] * st.s + 1) >> 1;
      st.s = std::max<int64_t>((st.s * kTables.k[w] + 8192) >> 14, 5);
      return output(st.p);
    }
    return update_saturating(st, step_table(N), (w & kSign) != 0, w & kMaxM);
  }

  // Decodes whole codewords; `acc` holds `acc_bits` bits left from before.
  static void decode(AdpcmState& st, uint32_t& acc, int& acc_bits, std::span<const uint8_t> data,
                     int16_t* out) {
    uint64_t a = acc;
    int n = acc_bits;
    for (uint8_t byte : data) {
      a = (a << 8) | byte;
      n += 8;
      while (n >= N) {
        n -= N;
        *out++ = decode_one(st, static_cast<unsigned>(a >> n) & kMask);
      }
      a &= (uint64_t{1} << n) - 1;
    }
    acc = static_cast<uint32_t>(a);
    acc_bits = n;
  }

  // The step factors packed 16 bits apiece, so the encoder picks one with a shift instead of a
  // dependent memory load.
  static constexpr unsigned __int128 packed_steps() {
    const int64_t* k = step_table(N);
    unsigned __int128 v = 0;
    for (int m = static_cast<int>(kMaxM); m >= 0; --m) v = (v << 16) | static_cast<uint64_t>(k[m]);
    return v;
  }
  static constexpr unsigned __int128 kPacked = packed_steps();

  static unsigned encode_one(AdpcmState& st, int16_t x) {
    const int64_t p = st.p;
    const int64_t s = st.s;
    const int64_t diff = (static_cast<int64_t>(x) >> 2) - p;
    const int64_t a = diff < 0 ? -diff : diff;
    unsigned m = 0;
    for (unsigned j = 1; j <= kMaxM; ++j) m += a > static_cast<int64_t>(j) * s;
    // The decoder takes 0000 as a step reset, so the encoder writes "minus zero" instead and
    // follows the decoder's view of it.
    const bool neg = diff < 0 || (N == 4 && m == 0);
    // Encoder state stays small: the step only grows while it is well below the distance to a
    // 16-bit input, so no overflow guard is needed here.
    const int64_t v = (2 * static_cast<int64_t>(m) + 1) * s;
    const int64_t inc = neg ? -(v >> 1) : (v + 1) >> 1;  // (+-v + 1) >> 1
    int64_t k;
    if constexpr (N == 4) {
      k = static_cast<int64_t>(static_cast<uint64_t>(kPacked >> (16 * m)) & 0xffff);
    } else {
      k = static_cast<int64_t>((static_cast<uint64_t>(kPacked) >> (16 * m)) & 0xffff);
    }
    st.p = ((4093 * p + 2048) >> 12) + inc;
    st.s = std::max<int64_t>((s * k + 8192) >> 14, 5);
    return (neg ? kSign : 0u) | m;
  }

  // Whole groups of eight codewords, which fill exactly N bytes.
  static AdpcmState decode_groups(AdpcmState st, const uint8_t* in, size_t groups, int16_t* out) {
    for (size_t g = 0; g < groups; ++g, in += N) {
      uint64_t a = 0;
      for (int b = 0; b < N; ++b) a = (a << 8) | in[b];
      for (int j = 7; j >= 0; --j)
        *out++ = decode_one(st, static_cast<unsigned>(a >> (N * j)) & kMask);
    }
    return st;
  }
  static AdpcmState encode_groups(AdpcmState st, const int16_t* x, size_t groups, uint8_t* out) {
    for (size_t g = 0; g < groups; ++g, out += N) {
      uint64_t a = 0;
      for (int j = 0; j < 8; ++j) a = (a << N) | encode_one(st, *x++);
      for (int b = 0; b < N; ++b) out[b] = static_cast<uint8_t>(a >> (8 * (N - 1 - b)));
    }
    return st;
  }

  // Encodes samples one by one, appending every completed byte to `out`.
  static void encode(AdpcmState& st, uint32_t& acc, int& acc_bits, std::span<const int16_t> samples,
                     std::vector<uint8_t>& out) {
    uint64_t a = acc;
    int n = acc_bits;
    for (int16_t x : samples) {
      a = (a << N) | encode_one(st, x);
      n += N;
      if (n >= 8) {
        n -= 8;
        out.push_back(static_cast<uint8_t>(a >> n));
        a &= (uint64_t{1} << n) - 1;
      }
    }
    acc = static_cast<uint32_t>(a);
    acc_bits = n;
  }
};

// Decodes or encodes `groups` whole groups from `start` on the path in effect (see
// set_coding_path), with exactly the result of Kernel<N>::decode_groups / encode_groups;
// returns the state after the last group. Defined in codec/coding_paths.cc.
template <int N>
AdpcmState decode_groups_fast(AdpcmState start, const uint8_t* in, size_t groups, int16_t* out);
template <int N>
AdpcmState encode_groups_fast(AdpcmState start, const int16_t* in, size_t groups, uint8_t* out);

}  // namespace codec
