// The ADPCM codec's public side: sizes, the streaming decoder and encoder, and whole-buffer
// coding. The per-sample kernels are in codec/adpcm_kernel.h; long runs of whole groups go to
// the path chosen in codec/coding_paths.cc.
#include "codec/adpcm.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codec/adpcm_kernel.h"

namespace codec {
namespace {

// Turns a codeword size known only at run time into calls of the kernels compiled for 2, 3 or 4
// bits, and splits each input into a short lead, whole groups of eight codewords for the fast
// path, and a tail. The predictor state and the unfinished bits pass through all three parts in
// order, which makes pieces join up as if coded in one pass. Sizes are checked before any coding
// starts, and those checks also reject a bad number of bits before with_bits sees it.
void check_bits(int bits) {
  if (!valid_bits(bits)) {
    throw std::invalid_argument("ADPCM needs 2, 3 or 4 bits per sample, not " +
                                std::to_string(bits));
  }
}

// Decodes `data` into `out` (room for every codeword it completes), carrying state and the
// bits left over between calls.
template <int N>
void decode_stream(AdpcmState& st, uint32_t& acc, int& acc_bits, std::span<const uint8_t> data,
                   int16_t* out) {
  // Whole groups start on a codeword boundary at a byte boundary; get there first.
  size_t lead = 0;
  // Only 3-bit data can get here with bits left over. With 2 bits pending, one byte makes 10 bits,
  // three codewords and 1 bit over; the next makes 9 bits and ends on the boundary.
  while (acc_bits != 0 && lead < data.size()) {
    int before = acc_bits;
    Kernel<N>::decode(st, acc, acc_bits, data.subspan(lead, 1), out);
    // The kernel takes the pointer by value and changes acc_bits, so the advance is worked out
    // from the earlier count: (2 + 8) / 3 = 3 samples.
    out += (before + 8) / N;
    ++lead;
  }
  data = data.subspan(lead);
  // If the data ran out before a boundary, there are no groups and the tail is empty too.
  const size_t groups = acc_bits == 0 ? data.size() / N : 0;
  st = decode_groups_fast<N>(st, data.data(), groups, out);
  // Fewer than N bytes remain. Ten bytes of 3-bit data give 3 groups, then 1 byte with two
  // codewords, and its last 2 bits wait in acc for the next call.
  Kernel<N>::decode(st, acc, acc_bits, data.subspan(groups * N), out + groups * 8);
}

// Encodes `samples`, appending every completed byte to `out`.
template <int N>
void encode_stream(AdpcmState& st, uint32_t& acc, int& acc_bits, std::span<const int16_t> samples,
                   std::vector<uint8_t>& out) {
  size_t lead = 0;
  // The group coder writes whole bytes and cannot add to a partial one, so samples go singly until
  // the pending bits come out even, at most seven of them for 3 bits.
  while (acc_bits != 0 && lead < samples.size()) {
    Kernel<N>::encode(st, acc, acc_bits, samples.subspan(lead, 1), out);
    ++lead;
  }
  samples = samples.subspan(lead);
  const size_t groups = acc_bits == 0 ? samples.size() / 8 : 0;
  // Taken after the lead, which may itself have appended bytes. The pointer for the groups is
  // formed only after the resize, since that can move the buffer.
  const size_t base = out.size();
  out.resize(base + groups * N);
  st = encode_groups_fast<N>(st, samples.data(), groups, out.data() + base);
  Kernel<N>::encode(st, acc, acc_bits, samples.subspan(groups * 8), out);
}

// Calls f.template operator()<N>() for the codeword size `bits`.
template <typename F>
decltype(auto) with_bits(int bits, F&& f) {
  // The default stands for 4 bits, so callers must have checked the size beforehand.
  switch (bits) {
    case 2:
      return f.template operator()<2>();
    case 3:
      return f.template operator()<3>();
    default:
      return f.template operator()<4>();
  }
}

}  // namespace

bool valid_bits(int bits) {
  return bits >= 2 && bits <= 4;
}

// Counts whole groups first, so that bytes * 8 is never formed and cannot overflow. Ten bytes at 3
// bits: 3 * 8 + 1 * 8 / 3 = 26.
size_t codeword_count(size_t bytes, int bits) {
  check_bits(bits);
  return bytes / static_cast<size_t>(bits) * 8 +
         (bytes % static_cast<size_t>(bits)) * 8 / static_cast<size_t>(bits);
}

size_t encoded_size(size_t samples, int bits) {
  check_bits(bits);
  return (samples * static_cast<size_t>(bits) + 7) / 8;
}

Decoder::Decoder(int bits) : bits_(bits) {
  check_bits(bits);
}

// The mask keeps the table index in range when the caller passes higher bits along. The predictor
// advances, but bits pending from decode are left alone.
int16_t Decoder::decode_word(unsigned word) {
  word &= (1u << bits_) - 1;
  return with_bits(bits_, [&]<int N>() { return Kernel<N>::decode_one(state_, word); });
}

// Counts the pending bits too: with 2 left over, one more 3-bit byte gives 3 samples instead of 2.
size_t Decoder::decoded_count(size_t bytes) const {
  return (bytes * 8 + static_cast<size_t>(acc_bits_)) / static_cast<size_t>(bits_);
}

void Decoder::decode(std::span<const uint8_t> data, std::vector<int16_t>& out) {
  size_t base = out.size();
  out.resize(base + decoded_count(data.size()));
  decode(data, std::span(out).subspan(base));
}

size_t Decoder::decode(std::span<const uint8_t> data, std::span<int16_t> out) {
  const size_t n = decoded_count(data.size());
  // Thrown before anything is decoded, so the decoder's state is unchanged.
  if (out.size() < n) throw std::invalid_argument("Decoder::decode needs room for every codeword");
  with_bits(bits_, [&]<int N>() { decode_stream<N>(state_, acc_, acc_bits_, data, out.data()); });
  return n;
}

Encoder::Encoder(int bits) : bits_(bits) {
  check_bits(bits);
}

unsigned Encoder::encode_word(int16_t sample) {
  return with_bits(bits_, [&]<int N>() { return Kernel<N>::encode_one(state_, sample); });
}

void Encoder::encode(std::span<const int16_t> samples, std::vector<uint8_t>& out) {
  with_bits(bits_, [&]<int N>() { encode_stream<N>(state_, acc_, acc_bits_, samples, out); });
}

// Three 3-bit samples make 9 bits: one byte is already out, and the last bit moves up by 7. A
// second call adds nothing. The predictor is not reset, so later samples continue from it.
void Encoder::finish(std::vector<uint8_t>& out) {
  if (acc_bits_ > 0) {
    out.push_back(static_cast<uint8_t>(acc_ << (8 - acc_bits_)));
    acc_ = 0;
    acc_bits_ = 0;
  }
}

void decode_into(std::span<const uint8_t> data, int bits, std::span<int16_t> out) {
  if (out.size() != codeword_count(data.size(), bits)) {
    throw std::invalid_argument("decode_into needs room for exactly every codeword");
  }
  AdpcmState st;
  uint32_t acc = 0;
  int acc_bits = 0;
  with_bits(bits, [&]<int N>() { decode_stream<N>(st, acc, acc_bits, data, out.data()); });
}

void encode_into(std::span<const int16_t> samples, int bits, std::span<uint8_t> out) {
  if (out.size() != encoded_size(samples.size(), bits)) {
    throw std::invalid_argument("encode_into needs room for exactly the encoded bytes");
  }
  const size_t groups = samples.size() / 8;
  with_bits(bits, [&]<int N>() {
    // Starting with no pending bits, the groups need no lead and can go straight into the caller's
    // buffer.
    AdpcmState st = encode_groups_fast<N>(AdpcmState{}, samples.data(), groups, out.data());
    // The last few samples, then the padding of the last byte.
    uint32_t acc = 0;
    int acc_bits = 0;
    // The kernel appends to a vector, so the last samples, at most seven, take this detour. Eleven
    // samples at 3 bits: one group fills 3 bytes, the other 9 bits fill 2, together the 5 that
    // encoded_size gives.
    std::vector<uint8_t> tail;
    Kernel<N>::encode(st, acc, acc_bits, samples.subspan(groups * 8), tail);
    if (acc_bits > 0) tail.push_back(static_cast<uint8_t>(acc << (8 - acc_bits)));
    std::copy(tail.begin(), tail.end(), out.data() + groups * N);
  });
}

std::vector<int16_t> decode(std::span<const uint8_t> data, int bits) {
  std::vector<int16_t> out(codeword_count(data.size(), bits));
  decode_into(data, bits, out);
  return out;
}

std::vector<uint8_t> encode(std::span<const int16_t> samples, int bits) {
  std::vector<uint8_t> out(encoded_size(samples.size(), bits));
  encode_into(samples, bits, out);
  return out;
}

}  // namespace codec
