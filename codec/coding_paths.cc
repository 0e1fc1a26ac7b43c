// The fast paths of the ADPCM codec and the one place where a path is chosen.
//
// The format is sequential: every codeword's effect depends on the state that all codewords
// before it left. Long inputs are still coded on the vector lanes of one core, eight chunks at
// a time, one in each 32-bit lane of an AVX2 register, exactly as one pass would code them. A
// first pass codes every chunk but the first from the starting state, noting its state after
// every few groups. The coder forgets its past (the step falls to its floor in quiet passages,
// the leak and the tracking of the input pull the values together), so a second pass that
// continues every chunk from the noted end of the chunk before it (the true state, once that
// chunk is right) soon meets its notes; from there on the first pass was exactly right. A
// chain of chunks whose second pass started from a wrong state is put right one after the
// other afterwards. Valid data keeps P and S far inside 32 bits; a block of groups in which any
// state leaves the range where 32-bit arithmetic is exact is coded again by the 64-bit kernel,
// so the result is always that of a single pass.
//
// Threads are not used: voi codes a file in bounded pieces, for which starting threads costs
// more than it saves, and the lanes of one core already code faster than the file system takes
// the output (see doc/voice-file.md for the figures).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "codec/adpcm.h"
#include "codec/adpcm_kernel.h"

// The vector lanes need AVX2, found at run time; elsewhere the 64-bit kernel does all the work.
#if defined(__x86_64__) || defined(__i386__)
#define CODEC_VECTOR_LANES 1
#include <immintrin.h>
#else
#define CODEC_VECTOR_LANES 0
#endif

namespace codec {
namespace {

// A state is noted after every this many groups of eight codewords.
constexpr size_t kGroupsPerNote = 8;

bool same_state(const AdpcmState& a, const AdpcmState& b) {
  return a.p == b.p && a.s == b.s;
}

constexpr size_t kLanes = 8;
constexpr size_t kMinLaneGroups = kLaneMinSamples / 8 / kLanes;  // 32768 samples per chunk
constexpr int64_t kLaneMaxS = int64_t{1} << 17;                  // s * k + 8192 stays below 2^32
constexpr int64_t kLaneMaxP = int64_t{1} << 28;  // 4 * P and 3 * P stay inside 32 bits

bool in_lane_range(const AdpcmState& st) {
  return st.s < kLaneMaxS && st.p < kLaneMaxP && st.p > -kLaneMaxP;
}

#if CODEC_VECTOR_LANES
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The eight lanes' states in vector registers, with the extremes they reached in this block.
struct LaneStates {
  __m256i p, s, pmax, pmin, smax;
};

__attribute__((target("avx2"))) inline LaneStates load_lanes(const AdpcmState* st) {
  alignas(32) int32_t p32[8];
  alignas(32) int32_t s32[8];
  for (size_t l = 0; l < kLanes; ++l) {
    p32[l] = static_cast<int32_t>(st[l].p);
    s32[l] = static_cast<int32_t>(st[l].s);
  }
  LaneStates v;
  v.p = v.pmax = v.pmin = _mm256_load_si256(reinterpret_cast<const __m256i*>(p32));
  v.s = v.smax = _mm256_load_si256(reinterpret_cast<const __m256i*>(s32));
  return v;
}

// The update shared by decoder and encoder, on every lane: the leak, the increment `inc`, the
// new step from the multiplier `k`, and the extremes.
__attribute__((target("avx2"))) inline void update_lanes(LaneStates& v, __m256i inc, __m256i k) {
  // (4093 * P + 2048) >> 12 is P + ((2048 - 3 * P) >> 12).
  const __m256i p3 = _mm256_add_epi32(_mm256_add_epi32(v.p, v.p), v.p);
  const __m256i leak = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32(2048), p3), 12);
  v.p = _mm256_add_epi32(_mm256_add_epi32(v.p, inc), leak);
  v.s = _mm256_max_epu32(
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v.s, k), _mm256_set1_epi32(8192)), 14),
      _mm256_set1_epi32(5));
  v.smax = _mm256_max_epu32(v.smax, v.s);
  v.pmax = _mm256_max_epi32(v.pmax, v.p);
  v.pmin = _mm256_min_epi32(v.pmin, v.p);
}

// The end of a block on the lanes: when every state after every step (s as unsigned) stayed
// in lane range, the final states go back to `st` and the result is true; otherwise `st` is
// left as it was and the result is false.
__attribute__((target("avx2"))) inline bool store_lanes(AdpcmState* st, const LaneStates& v) {
  const __m256i sbad = _mm256_cmpeq_epi32(
      _mm256_max_epu32(v.smax, _mm256_set1_epi32(kLaneMaxS - 1)), _mm256_set1_epi32(kLaneMaxS - 1));
  const __m256i pbad =
      _mm256_or_si256(_mm256_cmpgt_epi32(v.pmax, _mm256_set1_epi32(kLaneMaxP - 1)),
                      _mm256_cmpgt_epi32(_mm256_set1_epi32(1 - kLaneMaxP), v.pmin));
  if (_mm256_movemask_epi8(sbad) != -1 || _mm256_movemask_epi8(pbad) != 0) return false;
  alignas(32) int32_t p32[8];
  alignas(32) int32_t s32[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(p32), v.p);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s32), v.s);
  for (size_t l = 0; l < kLanes; ++l) st[l] = AdpcmState{p32[l], s32[l]};
  return true;
}

// Decodes `groups` groups (at most kGroupsPerNote) in each of eight lanes: lane l reads from
// `base + offset[l]` and writes to out[l]. Every state must be in lane range on entry and the
// reads may run up to 4 - N bytes past the last group. Returns false, with `st` untouched,
// when a state left the range (the outputs are then to be written again).
// The first two steps of turning eight rows of eight 32-bit words round: u[k] holds words k
// of rows 0-3 in its low half and words k + 4 in its high half; v[k] the same of rows 4-7.
// The decoder and the encoder finish the turn differently (packing to 16 bits, or swapping
// halves).
__attribute__((target("avx2"))) inline void interleave_rows(const __m256i r[8], __m256i u[4],
                                                            __m256i v[4]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  u[0] = _mm256_unpacklo_epi64(t0, t2);
  u[1] = _mm256_unpackhi_epi64(t0, t2);
  u[2] = _mm256_unpacklo_epi64(t1, t3);
  u[3] = _mm256_unpackhi_epi64(t1, t3);
  v[0] = _mm256_unpacklo_epi64(t4, t6);
  v[1] = _mm256_unpackhi_epi64(t4, t6);
  v[2] = _mm256_unpacklo_epi64(t5, t7);
  v[3] = _mm256_unpackhi_epi64(t5, t7);
}

template <int N>
__attribute__((target("avx2"))) bool decode_lanes(AdpcmState* st, const uint8_t* base,
                                                  const int32_t* offset, int16_t* const* out,
                                                  size_t groups) {
  constexpr unsigned kMask = (1u << N) - 1;
  constexpr unsigned kMaxM = (1u << (N - 1)) - 1;
  const int64_t* steps = step_table(N);
  alignas(32) int32_t mult[8];
  alignas(32) int32_t factor[8];
  for (unsigned i = 0; i < 8; ++i) {
    if constexpr (N == 4) {
      mult[i] = static_cast<int32_t>(2 * i + 1);  // the sign is applied apart
      factor[i] = static_cast<int32_t>(steps[i]);
    } else {
      const unsigned w = i & kMask;
      const int32_t m = static_cast<int32_t>(w & kMaxM);
      mult[i] = (w >> (N - 1)) ? -(2 * m + 1) : 2 * m + 1;
      factor[i] = static_cast<int32_t>(steps[w & kMaxM]);
    }
  }
  const __m256i multiples = _mm256_load_si256(reinterpret_cast<const __m256i*>(mult));
  const __m256i factors = _mm256_load_si256(reinterpret_cast<const __m256i*>(factor));
  const __m256i mask = _mm256_set1_epi32(kMask);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);

  LaneStates lanes = load_lanes(st);
  __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset));
  const __m256i stride = _mm256_set1_epi32(N);
  int16_t* o[kLanes];
  for (size_t l = 0; l < kLanes; ++l) o[l] = out[l];

  for (size_t g = 0; g < groups; ++g) {
    // The group's N bytes of every lane, most significant first, at the top of 32 bits.
    __m256i x = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), idx, 1);
    x = _mm256_shuffle_epi8(x, bswap);
    idx = _mm256_add_epi32(idx, stride);
    __m256i a[8];
    for (int j = 0; j < 8; ++j) {
      const __m256i w = _mm256_and_si256(_mm256_srli_epi32(x, 32 - N * (j + 1)), mask);
      __m256i m = _mm256_permutevar8x32_epi32(multiples, w);
      if constexpr (N == 4) {
        // The sign bit on top decides; 0000 resets the step first.
        m = _mm256_sign_epi32(m, _mm256_or_si256(_mm256_slli_epi32(w, 28), one));
        lanes.s = _mm256_blendv_epi8(lanes.s, _mm256_set1_epi32(4),
                                     _mm256_cmpeq_epi32(w, _mm256_setzero_si256()));
      }
      const __m256i k = _mm256_permutevar8x32_epi32(factors, w);
      const __m256i inc =
          _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(m, lanes.s), one), 1);
      update_lanes(lanes, inc, k);
      a[j] = _mm256_slli_epi32(lanes.p, 2);
    }
    // a[j] holds codeword j of every lane; turn that round to eight samples per lane, packed
    // to 16 bits with saturation (which is the clamping of 4 * P).
    // u_l: words 0-3 of lane l | of lane l + 4, and v_l the same for words 4-7.
    __m256i u[4], v[4];
    interleave_rows(a, u, v);
    // Packing u_l with u_l+1 gives words 0-3 of lanes l, l + 1 | l + 4, l + 5.
    const __m256i pu01 = _mm256_packs_epi32(u[0], u[1]);
    const __m256i pu23 = _mm256_packs_epi32(u[2], u[3]);
    const __m256i pv01 = _mm256_packs_epi32(v[0], v[1]);
    const __m256i pv23 = _mm256_packs_epi32(v[2], v[3]);
    const __m256i r04 = _mm256_unpacklo_epi64(pu01, pv01);  // lane 0 | lane 4
    const __m256i r15 = _mm256_unpackhi_epi64(pu01, pv01);
    const __m256i r26 = _mm256_unpacklo_epi64(pu23, pv23);
    const __m256i r37 = _mm256_unpackhi_epi64(pu23, pv23);
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(o[4]), reinterpret_cast<__m128i*>(o[0]), r04);
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(o[5]), reinterpret_cast<__m128i*>(o[1]), r15);
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(o[6]), reinterpret_cast<__m128i*>(o[2]), r26);
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(o[7]), reinterpret_cast<__m128i*>(o[3]), r37);
    for (size_t l = 0; l < kLanes; ++l) o[l] += 8;
  }
  return store_lanes(st, lanes);
}

#else
bool have_avx2() {
  return false;
}
template <int N>
bool decode_lanes(AdpcmState*, const uint8_t*, const int32_t*, int16_t* const*, size_t) {
  return false;
}
#endif

// Decodes one block of at most kGroupsPerNote groups in each of the eight lanes of chunks
// first..first+7 (chunk c starts at group c * per), on the vector lanes when it can, else
// with the 64-bit kernel.
template <int N>
void decode_lane_block(AdpcmState* st, const uint8_t* data, size_t data_bytes, int16_t* out,
                       size_t per, size_t first, size_t block, size_t groups) {
  bool vector = true;
  for (size_t l = 0; l < kLanes; ++l) vector = vector && in_lane_range(st[l]);
  // The last lane reads up to 4 - N bytes past its block.
  const size_t last_end = ((first + kLanes - 1) * per + block + groups) * N + (4 - N);
  vector = vector && last_end <= data_bytes;
  alignas(32) int32_t offset[kLanes];
  int16_t* o[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    offset[l] = static_cast<int32_t>(((first + l) * per + block) * N);
    o[l] = out + ((first + l) * per + block) * 8;
  }
  if (vector && decode_lanes<N>(st, data, offset, o, groups)) return;
  for (size_t l = 0; l < kLanes; ++l) {
    st[l] = Kernel<N>::decode_groups(st[l], data + offset[l], groups, o[l]);
  }
}

#if CODEC_VECTOR_LANES
// Encodes `groups` groups (at most kGroupsPerNote) in each of eight lanes: lane l reads from
// in[l] and writes to out[l], exactly as Kernel<N>::encode_groups. Every state must be in lane
// range on entry. Returns false, with `st` untouched, when a state left the range.
template <int N>
__attribute__((target("avx2"))) bool encode_lanes(AdpcmState* st, const int16_t* const* in,
                                                  uint8_t* const* out, size_t groups) {
  constexpr int kMaxM = (1 << (N - 1)) - 1;
  const int64_t* steps = step_table(N);
  alignas(32) int32_t factor[8] = {};
  for (int m = 0; m <= kMaxM; ++m) factor[m] = static_cast<int32_t>(steps[m]);
  const __m256i factors = _mm256_load_si256(reinterpret_cast<const __m256i*>(factor));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i sign = _mm256_set1_epi32(1 << (N - 1));
  const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  LaneStates lanes = load_lanes(st);
  alignas(32) uint32_t bytes[8];
  for (size_t g = 0; g < groups; ++g) {
    // Eight samples of every lane, turned round so that x[j] holds sample j of each lane.
    __m256i r[8];
    for (size_t l = 0; l < kLanes; ++l) {
      r[l] =
          _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + 8 * g)));
    }
    // u[k]: samples k | k + 4 of lanes 0-3; v[k] the same of lanes 4-7.
    __m256i u[4], v[4];
    interleave_rows(r, u, v);
    const __m256i x[8] = {
        _mm256_permute2x128_si256(u[0], v[0], 0x20), _mm256_permute2x128_si256(u[1], v[1], 0x20),
        _mm256_permute2x128_si256(u[2], v[2], 0x20), _mm256_permute2x128_si256(u[3], v[3], 0x20),
        _mm256_permute2x128_si256(u[0], v[0], 0x31), _mm256_permute2x128_si256(u[1], v[1], 0x31),
        _mm256_permute2x128_si256(u[2], v[2], 0x31), _mm256_permute2x128_si256(u[3], v[3], 0x31)};
    __m256i acc = zero;
    for (int j = 0; j < 8; ++j) {
      const __m256i diff = _mm256_sub_epi32(_mm256_srai_epi32(x[j], 2), lanes.p);
      const __m256i a = _mm256_abs_epi32(diff);
      // m = the number of multiples 1..kMaxM of the step that a exceeds.
      __m256i m = zero;
      __m256i js = lanes.s;
      for (int k = 1; k <= kMaxM; ++k) {
        m = _mm256_sub_epi32(m, _mm256_cmpgt_epi32(a, js));
        js = _mm256_add_epi32(js, lanes.s);
      }
      __m256i neg = _mm256_cmpgt_epi32(zero, diff);
      if constexpr (N == 4) neg = _mm256_or_si256(neg, _mm256_cmpeq_epi32(m, zero));
      const __m256i v = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_add_epi32(m, m), one), lanes.s);
      const __m256i inc = _mm256_blendv_epi8(_mm256_srai_epi32(_mm256_add_epi32(v, one), 1),
                                             _mm256_sub_epi32(zero, _mm256_srai_epi32(v, 1)), neg);
      const __m256i k = _mm256_permutevar8x32_epi32(factors, m);
      update_lanes(lanes, inc, k);
      acc = _mm256_or_si256(_mm256_slli_epi32(acc, N),
                            _mm256_or_si256(_mm256_and_si256(neg, sign), m));
    }
    // The 8 * N bits of each lane, most significant first, as bytes in order.
    acc = _mm256_shuffle_epi8(_mm256_slli_epi32(acc, 32 - 8 * N), bswap);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), acc);
    for (size_t l = 0; l < kLanes; ++l) std::memcpy(out[l] + N * g, &bytes[l], N);
  }
  return store_lanes(st, lanes);
}

#else
template <int N>
bool encode_lanes(AdpcmState*, const int16_t* const*, uint8_t* const*, size_t) {
  return false;
}
#endif

// Encodes one block of groups in each of the eight lanes, on the vector lanes when it can.
template <int N>
void encode_lane_block(AdpcmState* st, const int16_t* samples, uint8_t* out, size_t per,
                       size_t first, size_t block, size_t groups) {
  bool vector = true;
  for (size_t l = 0; l < kLanes; ++l) vector = vector && in_lane_range(st[l]);
  const int16_t* in[kLanes];
  uint8_t* o[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    in[l] = samples + ((first + l) * per + block) * 8;
    o[l] = out + ((first + l) * per + block) * N;
  }
  if (vector && encode_lanes<N>(st, in, o, groups)) return;
  for (size_t l = 0; l < kLanes; ++l) st[l] = Kernel<N>::encode_groups(st[l], in[l], groups, o[l]);
}

// Codes `groups` whole groups from `start` on the eight lanes; returns the state after the last
// group. `lanes(st, first, per, block, n)` codes groups block..block+n-1 of the eight chunks of
// `per` groups each, `code(state, group, n)` codes n groups from an absolute group with the
// 64-bit kernel. Needs groups >= kLanes * kMinLaneGroups.
template <typename Lanes, typename Code>
AdpcmState run_on_lanes(AdpcmState start, size_t groups, Lanes lanes, Code code) {
  constexpr size_t chunks = kLanes;
  const size_t per = groups / chunks;
  const size_t note_count = (per + kGroupsPerNote - 1) / kGroupsPerNote;
  std::vector<AdpcmState> notes(chunks * note_count);
  AdpcmState fix_end[chunks];
  size_t fix_stop[chunks] = {};  // note index where the second pass stopped
  bool met[chunks] = {};

  AdpcmState st[kLanes];
  for (size_t l = 0; l < kLanes; ++l) st[l] = l == 0 ? start : AdpcmState{};
  for (size_t b = 0, i = 0; b < per; b += kGroupsPerNote, ++i) {
    lanes(st, size_t{0}, per, b, std::min(kGroupsPerNote, per - b));
    for (size_t l = 0; l < kLanes; ++l) notes[l * note_count + i] = st[l];
  }
  // The second pass, from the noted end of the chunk before.
  for (size_t l = 0; l < kLanes; ++l) st[l] = l == 0 ? start : notes[l * note_count - 1];
  size_t open = kLanes;
  for (size_t b = 0, i = 0; b < per && open > 0; b += kGroupsPerNote, ++i) {
    lanes(st, size_t{0}, per, b, std::min(kGroupsPerNote, per - b));
    for (size_t c = 0; c < kLanes; ++c) {
      if (met[c]) continue;
      fix_stop[c] = i;
      fix_end[c] = st[c];
      if (same_state(st[c], notes[c * note_count + i])) {
        met[c] = true;
        --open;
      }
    }
  }

  // Chunk c's second pass is right when it started from the true state: chunk 0 always, and
  // chunk c + 1 whenever chunk c met its notes. After a chunk that did not, the next is coded
  // again from the true state, at least as far as its second pass wrote.
  AdpcmState truth = start;
  bool start_ok = true;
  for (size_t c = 0; c < chunks; ++c) {
    const AdpcmState* note = &notes[c * note_count];
    if (!start_ok) {
      met[c] = false;
      AdpcmState s = truth;
      for (size_t b = 0, i = 0; b < per; b += kGroupsPerNote, ++i) {
        s = code(s, c * per + b, std::min(kGroupsPerNote, per - b));
        if (i >= fix_stop[c] && same_state(s, note[i])) {
          met[c] = true;
          break;
        }
      }
      fix_end[c] = s;
    }
    start_ok = met[c];
    truth = met[c] ? note[note_count - 1] : fix_end[c];
  }
  // The groups left over after the equal chunks.
  return code(truth, chunks * per, groups - chunks * per);
}

// At most this many groups go to the lanes at once (longer inputs are cut into runs of this
// length, one after the other): it bounds the notes, and the lanes' 32-bit byte offsets.
constexpr size_t kMaxLaneRun = size_t{1} << 22;

// The groups of the next run on the lanes out of the `left` still to code: at most kMaxLaneRun,
// and a remainder too short for the lanes goes with the run before it.
size_t next_lane_run(size_t left) {
  size_t n = std::min(kMaxLaneRun, left);
  return left - n < kLanes * kMinLaneGroups ? left : n;
}

CodingPath path_from_environment() {
  const char* v = std::getenv("MERVO_CODEC_PATH");
  if (v == nullptr) return CodingPath::kAuto;
  std::string_view s = v;
  if (s == "one-pass") return CodingPath::kOnePass;
  if (s == "lanes" && lanes_available()) return CodingPath::kLanes;
  return CodingPath::kAuto;
}

CodingPath resolve(CodingPath path) {
  if (path == CodingPath::kAuto)
    return lanes_available() ? CodingPath::kLanes : CodingPath::kOnePass;
  return path;
}

std::atomic<CodingPath>& chosen_path() {
  static std::atomic<CodingPath> path{resolve(path_from_environment())};
  return path;
}

}  // namespace

bool lanes_available() {
  return have_avx2();
}

void set_coding_path(CodingPath path) {
  if (path == CodingPath::kLanes && !lanes_available()) {
    throw std::invalid_argument("the vector lanes need a processor with AVX2");
  }
  chosen_path() = resolve(path == CodingPath::kAuto ? path_from_environment() : path);
}

CodingPath coding_path() {
  return chosen_path();
}

template <int N>
AdpcmState decode_groups_fast(AdpcmState st, const uint8_t* in, size_t groups, int16_t* out) {
  if (coding_path() != CodingPath::kLanes || groups < kLanes * kMinLaneGroups) {
    return Kernel<N>::decode_groups(st, in, groups, out);
  }
  for (size_t done = 0; done < groups;) {
    size_t n = next_lane_run(groups - done);
    const uint8_t* data = in + done * N;
    int16_t* o = out + done * 8;
    st = run_on_lanes(
        st, n,
        [&](AdpcmState* lane_states, size_t first, size_t per, size_t block, size_t k) {
          decode_lane_block<N>(lane_states, data, n * N, o, per, first, block, k);
        },
        [&](AdpcmState s, size_t g, size_t k) {
          return Kernel<N>::decode_groups(s, data + g * N, k, o + g * 8);
        });
    done += n;
  }
  return st;
}

template <int N>
AdpcmState encode_groups_fast(AdpcmState st, const int16_t* in, size_t groups, uint8_t* out) {
  if (coding_path() != CodingPath::kLanes || groups < kLanes * kMinLaneGroups) {
    return Kernel<N>::encode_groups(st, in, groups, out);
  }
  for (size_t done = 0; done < groups;) {
    size_t n = next_lane_run(groups - done);
    const int16_t* samples = in + done * 8;
    uint8_t* o = out + done * N;
    st = run_on_lanes(
        st, n,
        [&](AdpcmState* lane_states, size_t first, size_t per, size_t block, size_t k) {
          encode_lane_block<N>(lane_states, samples, o, per, first, block, k);
        },
        [&](AdpcmState s, size_t g, size_t k) {
          return Kernel<N>::encode_groups(s, samples + g * 8, k, o + g * N);
        });
    done += n;
  }
  return st;
}

template AdpcmState decode_groups_fast<2>(AdpcmState, const uint8_t*, size_t, int16_t*);
template AdpcmState decode_groups_fast<3>(AdpcmState, const uint8_t*, size_t, int16_t*);
template AdpcmState decode_groups_fast<4>(AdpcmState, const uint8_t*, size_t, int16_t*);
template AdpcmState encode_groups_fast<2>(AdpcmState, const int16_t*, size_t, uint8_t*);
template AdpcmState encode_groups_fast<3>(AdpcmState, const int16_t*, size_t, uint8_t*);
template AdpcmState encode_groups_fast<4>(AdpcmState, const int16_t*, size_t, uint8_t*);

}  // namespace codec
