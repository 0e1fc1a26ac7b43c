// The ADPCM codec: the shared predictor update, the decoder's step reset and the encoder's
// magnitude search, with MSB-first bit packing.
#include "codec/adpcm.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace codec {
namespace {

// Step multipliers in Q14 (16384 = 1.0), by bits and magnitude.
constexpr int64_t kStep2[2] = {14336, 22016};
constexpr int64_t kStep3[4] = {14746, 15007, 19732, 26119};
constexpr int64_t kStep4[8] = {13654, 13654, 14746, 15007, 16896, 19732, 26119, 26119};

const int64_t* steptable(int bits) {
  switch (bits) {
    case 2:
      return kStep2;
    case 3:
      return kStep3;
    default:
      return kStep4;
  }
}

void checkbits(int bits) {
  if (!validbits(bits)) {
    throw std::invalid_argument("ADPCM needs 2, 3 or 4 bits per sample, not " +
                                std::to_string(bits));
  }
}

int64_t saturate(__int128 v) {
  constexpr __int128 kMax = INT64_MAX;
  constexpr __int128 kMin = INT64_MIN;
  return static_cast<int64_t>(v > kMax ? kMax : v < kMin ? kMin : v);
}

// One codeword's effect on the predictor; returns the output sample. Right shifts of negative
// values are arithmetic (floor) in C++20, which the format relies on. Valid voice data keeps P
// and S small; corrupt data makes them grow without limit, so outside a comfortable range the
// arithmetic is done in 128 bits and held at the 64-bit limits instead of overflowing.
inline int16_t update(AdpcmState& st, const int64_t* k, bool neg, unsigned m) {
  constexpr int64_t kSafe = int64_t{1} << 40;
  if (st.s < kSafe && st.p < kSafe && st.p > -kSafe) {
    st.p = (4093 * st.p + 2048) >> 12;
    int64_t v = (2 * static_cast<int64_t>(m) + 1) * st.s;
    if (neg) v = -v;
    st.p += (v + 1) >> 1;
    st.s = (st.s * k[m] + 8192) >> 14;
  } else {
    st.p = saturate((__int128{4093} * st.p + 2048) >> 12);
    __int128 v = (2 * static_cast<__int128>(m) + 1) * st.s;
    if (neg) v = -v;
    st.p = saturate(st.p + ((v + 1) >> 1));
    st.s = saturate((__int128{st.s} * k[m] + 8192) >> 14);
  }
  if (st.s < 5) st.s = 5;
  // 4 * P clamped to 16 bits, without computing 4 * P for huge P.
  return static_cast<int16_t>(4 * std::clamp<int64_t>(st.p, -8192, 8192) - (st.p >= 8192));
}

}  // namespace

bool validbits(int bits) { return bits >= 2 && bits <= 4; }

size_t codewordcount(size_t bytes, int bits) {
  checkbits(bits);
  return bytes / static_cast<size_t>(bits) * 8 + (bytes % static_cast<size_t>(bits)) * 8 /
                                                       static_cast<size_t>(bits);
}

Decoder::Decoder(int bits) : bits_(bits) { checkbits(bits); }

int16_t Decoder::decodeword(unsigned word) {
  const unsigned signbit = 1u << (bits_ - 1);
  word &= (signbit << 1) - 1;
  // The 4-bit code 0000 never comes from the encoder; the modem treats it as a step reset.
  if (bits_ == 4 && word == 0) state_.s = 4;
  return update(state_, steptable(bits_), (word & signbit) != 0, word & (signbit - 1));
}

void Decoder::decode(std::span<const uint8_t> data, std::vector<int16_t>& out) {
  out.reserve(out.size() + (data.size() * 8 + accbits_) / bits_);
  const int64_t* k = steptable(bits_);
  const unsigned signbit = 1u << (bits_ - 1);
  const unsigned mask = (signbit << 1) - 1;
  for (uint8_t byte : data) {
    acc_ = (acc_ << 8) | byte;
    accbits_ += 8;
    while (accbits_ >= bits_) {
      accbits_ -= bits_;
      unsigned word = (acc_ >> accbits_) & mask;
      if (bits_ == 4 && word == 0) state_.s = 4;
      out.push_back(update(state_, k, (word & signbit) != 0, word & (signbit - 1)));
    }
    acc_ &= (1u << accbits_) - 1;
  }
}

Encoder::Encoder(int bits) : bits_(bits) { checkbits(bits); }

unsigned Encoder::encodeword(int16_t sample) {
  const unsigned maxm = (1u << (bits_ - 1)) - 1;
  int64_t diff = (static_cast<int64_t>(sample) >> 2) - state_.p;
  bool neg = diff < 0;
  int64_t a = neg ? -diff : diff;
  unsigned m = 0;
  while (m < maxm && a > state_.s) {
    a -= state_.s;
    ++m;
  }
  unsigned word = (neg ? (1u << (bits_ - 1)) : 0u) | m;
  // The decoder takes 0000 as a step reset, so the encoder writes "minus zero" instead and
  // follows the decoder's view of it.
  if (bits_ == 4 && word == 0) {
    word = 8;
    neg = true;
  }
  update(state_, steptable(bits_), neg, m);
  return word;
}

void Encoder::encode(std::span<const int16_t> samples, std::vector<uint8_t>& out) {
  out.reserve(out.size() + (samples.size() * bits_ + accbits_) / 8 + 1);
  for (int16_t x : samples) {
    acc_ = (acc_ << bits_) | encodeword(x);
    accbits_ += bits_;
    if (accbits_ >= 8) {
      accbits_ -= 8;
      out.push_back(static_cast<uint8_t>(acc_ >> accbits_));
      acc_ &= (1u << accbits_) - 1;
    }
  }
}

void Encoder::finish(std::vector<uint8_t>& out) {
  if (accbits_ > 0) {
    out.push_back(static_cast<uint8_t>(acc_ << (8 - accbits_)));
    acc_ = 0;
    accbits_ = 0;
  }
}

std::vector<int16_t> decode(std::span<const uint8_t> data, int bits) {
  Decoder d(bits);
  std::vector<int16_t> out;
  d.decode(data, out);
  return out;
}

std::vector<uint8_t> encode(std::span<const int16_t> samples, int bits) {
  Encoder e(bits);
  std::vector<uint8_t> out;
  e.encode(samples, out);
  e.finish(out);
  return out;
}

}  // namespace codec
