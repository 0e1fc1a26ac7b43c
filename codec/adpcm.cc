// The ADPCM codec: the shared predictor update, the decoder's step reset and the encoder's
// magnitude search, with MSB-first bit packing.
#include "codec/adpcm.h"

#include <sched.h>

// The vector lanes need AVX2, found at run time; elsewhere the 64-bit kernel does all the work.
#if defined(__x86_64__) || defined(__i386__)
#define CODEC_VECTOR_LANES 1
#include <immintrin.h>
#else
#define CODEC_VECTOR_LANES 0
#endif

#include <algorithm>
#include <barrier>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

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

bool validbits(int bits) {
  return bits >= 2 && bits <= 4;
}

size_t codewordcount(size_t bytes, int bits) {
  checkbits(bits);
  return bytes / static_cast<size_t>(bits) * 8 +
         (bytes % static_cast<size_t>(bits)) * 8 / static_cast<size_t>(bits);
}

namespace {

// The per-sample kernels, specialised for each codeword size so that the inner loops carry no
// branches on the size. Decoding looks each codeword up in small tables (the signed multiple
// of the step and the step factor); encoding finds the magnitude by comparing with all
// multiples of the step at once instead of subtracting step by step, which gives the same m.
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
    const int64_t* k = N == 2 ? kStep2 : N == 3 ? kStep3 : kStep4;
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

  static int16_t decodeone(AdpcmState& st, unsigned w) {
    // The 4-bit code 0000 never comes from the encoder; it resets the step first.
    if (N == 4 && w == 0) st.s = 4;
    if (st.s < kSafe && st.p < kSafe && st.p > -kSafe) [[likely]] {
      st.p = (4093 * st.p + 2048) >> 12;
      st.p += (kTables.mult[w] * st.s + 1) >> 1;
      st.s = std::max<int64_t>((st.s * kTables.k[w] + 8192) >> 14, 5);
      return output(st.p);
    }
    return update(st, steptable(N), (w & kSign) != 0, w & kMaxM);
  }

  // Decodes whole codewords; `acc` holds `accbits` bits left from before.
  static void decode(AdpcmState& st, uint32_t& acc, int& accbits, std::span<const uint8_t> data,
                     int16_t* out) {
    uint64_t a = acc;
    int n = accbits;
    for (uint8_t byte : data) {
      a = (a << 8) | byte;
      n += 8;
      while (n >= N) {
        n -= N;
        *out++ = decodeone(st, static_cast<unsigned>(a >> n) & kMask);
      }
      a &= (uint64_t{1} << n) - 1;
    }
    acc = static_cast<uint32_t>(a);
    accbits = n;
  }

  // The step factors packed 16 bits apiece, so the encoder picks one with a shift instead of a
  // dependent memory load.
  static constexpr unsigned __int128 packedsteps() {
    const int64_t* k = N == 2 ? kStep2 : N == 3 ? kStep3 : kStep4;
    unsigned __int128 v = 0;
    for (int m = static_cast<int>(kMaxM); m >= 0; --m) v = (v << 16) | static_cast<uint64_t>(k[m]);
    return v;
  }
  static constexpr unsigned __int128 kPacked = packedsteps();

  static unsigned encodeone(AdpcmState& st, int16_t x) {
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
  static AdpcmState decodegroups(AdpcmState st, const uint8_t* in, size_t groups, int16_t* out) {
    for (size_t g = 0; g < groups; ++g, in += N) {
      uint64_t a = 0;
      for (int b = 0; b < N; ++b) a = (a << 8) | in[b];
      for (int j = 7; j >= 0; --j)
        *out++ = decodeone(st, static_cast<unsigned>(a >> (N * j)) & kMask);
    }
    return st;
  }
  static AdpcmState encodegroups(AdpcmState st, const int16_t* x, size_t groups, uint8_t* out) {
    for (size_t g = 0; g < groups; ++g, out += N) {
      uint64_t a = 0;
      for (int j = 0; j < 8; ++j) a = (a << N) | encodeone(st, *x++);
      for (int b = 0; b < N; ++b) out[b] = static_cast<uint8_t>(a >> (8 * (N - 1 - b)));
    }
    return st;
  }

  static void encode(AdpcmState& st, uint32_t& acc, int& accbits, std::span<const int16_t> samples,
                     std::vector<uint8_t>& out) {
    size_t base = out.size();
    out.resize(base + (samples.size() * N + accbits) / 8);
    uint8_t* o = out.data() + base;
    uint64_t a = acc;
    int n = accbits;
    for (int16_t x : samples) {
      a = (a << N) | encodeone(st, x);
      n += N;
      if (n >= 8) {
        n -= 8;
        *o++ = static_cast<uint8_t>(a >> n);
        a &= (uint64_t{1} << n) - 1;
      }
    }
    acc = static_cast<uint32_t>(a);
    accbits = n;
  }
};

// Long inputs are coded on several cores, exactly as one pass would code them. The input is
// cut into chunks of whole groups; every chunk but the first is coded at the same time from the
// starting state, noting its state after every few groups. The coder forgets its past (the step
// falls to its floor in quiet passages, the leak and the tracking of the input pull the values
// together), so when a chunk is then continued from the true state at its start, the true
// states soon equal the noted ones; from there on the speculative work is exactly right, and
// only the groups before that point are coded again. A chunk that never meets its notes is
// simply coded again in full, so the result is exact in every case.
constexpr size_t kGroupsPerNote = 8;

// The cores this process may run on (a CPU affinity mask or a container can allow fewer than
// the machine has); more threads than that only take turns.
size_t usablecores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr size_t kMinGroupsPerChunk = 8192;  // 65536 samples

bool samestate(const AdpcmState& a, const AdpcmState& b) {
  return a.p == b.p && a.s == b.s;
}

// Runs `code(state, firstgroup, groupcount) -> state` over `groups` groups from `start`,
// writing outputs as it goes; returns the state after the last group.
template <typename Code>
AdpcmState runchunks(AdpcmState start, size_t groups, Code code) {
  if (groups < 2 * kMinGroupsPerChunk) return code(start, 0, groups);
  static const size_t cores = usablecores();
  const size_t chunks = std::min(cores, groups / kMinGroupsPerChunk);
  if (chunks <= 1) return code(start, 0, groups);

  std::vector<size_t> first(chunks + 1);
  for (size_t k = 0; k <= chunks; ++k) first[k] = groups * k / chunks;
  std::vector<std::vector<AdpcmState>> notes(chunks);
  auto speculate = [&](size_t k) {
    AdpcmState st;
    notes[k].reserve((first[k + 1] - first[k]) / kGroupsPerNote + 1);
    for (size_t g = first[k]; g < first[k + 1]; g += kGroupsPerNote) {
      st = code(st, g, std::min(kGroupsPerNote, first[k + 1] - g));
      notes[k].push_back(st);
    }
  };
  std::vector<std::thread> workers;
  for (size_t k = 1; k < chunks; ++k) workers.emplace_back(speculate, k);
  AdpcmState truth = code(start, 0, first[1]);
  for (std::thread& t : workers) t.join();

  for (size_t k = 1; k < chunks; ++k) {
    size_t i = 0;
    bool met = false;
    for (size_t g = first[k]; g < first[k + 1]; g += kGroupsPerNote, ++i) {
      truth = code(truth, g, std::min(kGroupsPerNote, first[k + 1] - g));
      if (samestate(truth, notes[k][i])) {
        met = true;
        break;
      }
    }
    if (met) truth = notes[k].back();
  }
  return truth;
}

// Long inputs are decoded on vector lanes as well: eight chunks at once, one per 32-bit lane of
// an AVX2 register, with the same speculation as above. A pass over all chunks from the
// starting state notes the states; a second pass continues every chunk from the noted end of
// the chunk before it (the true state, once that chunk is right) until it meets its notes. A
// chain of chunks whose second pass started from a wrong state is then put right one after the
// other. Valid data keeps P and S far inside 32 bits; a block of groups in which any state
// leaves the range where 32-bit arithmetic is exact is coded again by the 64-bit kernel, so
// the result is always that of a single pass.
constexpr size_t kLanes = 8;
constexpr size_t kMinLaneGroups = 4096;          // 32768 samples per chunk at the least
constexpr size_t kLaneGroupsPerChunk = 16384;    // 131072 samples per chunk when there are threads
constexpr int64_t kLaneMaxS = int64_t{1} << 17;  // s * k + 8192 stays below 2^32
constexpr int64_t kLaneMaxP = int64_t{1} << 28;  // 4 * P and 3 * P stay inside 32 bits

bool inlanerange(const AdpcmState& st) {
  return st.s < kLaneMaxS && st.p < kLaneMaxP && st.p > -kLaneMaxP;
}

#if CODEC_VECTOR_LANES
bool haveavx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The eight lanes' states in vector registers, with the extremes they reached in this block.
struct LaneStates {
  __m256i p, s, pmax, pmin, smax;
};

__attribute__((target("avx2"))) inline LaneStates loadlanes(const AdpcmState* st) {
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
__attribute__((target("avx2"))) inline void updatelanes(LaneStates& v, __m256i inc, __m256i k) {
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
__attribute__((target("avx2"))) inline bool storelanes(AdpcmState* st, const LaneStates& v) {
  const __m256i sbad =
      _mm256_cmpeq_epi32(_mm256_max_epu32(v.smax, _mm256_set1_epi32(kLaneMaxS - 1)),
                         _mm256_set1_epi32(kLaneMaxS - 1));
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
template <int N>
__attribute__((target("avx2"))) bool decodelanes(AdpcmState* st, const uint8_t* base,
                                                 const int32_t* offset, int16_t* const* out,
                                                 size_t groups) {
  constexpr unsigned kMask = (1u << N) - 1;
  constexpr unsigned kMaxM = (1u << (N - 1)) - 1;
  const int64_t* steps = N == 2 ? kStep2 : N == 3 ? kStep3 : kStep4;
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
  const __m256i tmult = _mm256_load_si256(reinterpret_cast<const __m256i*>(mult));
  const __m256i tfactor = _mm256_load_si256(reinterpret_cast<const __m256i*>(factor));
  const __m256i mask = _mm256_set1_epi32(kMask);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);

  LaneStates lanes = loadlanes(st);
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
      __m256i m = _mm256_permutevar8x32_epi32(tmult, w);
      if constexpr (N == 4) {
        // The sign bit on top decides; 0000 resets the step first.
        m = _mm256_sign_epi32(m, _mm256_or_si256(_mm256_slli_epi32(w, 28), one));
        lanes.s = _mm256_blendv_epi8(lanes.s, _mm256_set1_epi32(4),
                                     _mm256_cmpeq_epi32(w, _mm256_setzero_si256()));
      }
      const __m256i k = _mm256_permutevar8x32_epi32(tfactor, w);
      const __m256i inc =
          _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(m, lanes.s), one), 1);
      updatelanes(lanes, inc, k);
      a[j] = _mm256_slli_epi32(lanes.p, 2);
    }
    // a[j] holds codeword j of every lane; turn that round to eight samples per lane, packed
    // to 16 bits with saturation (which is the clamping of 4 * P).
    const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(a[0], a[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(a[2], a[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(a[4], a[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(a[4], a[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(a[6], a[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(a[6], a[7]);
    // u_l: words 0-3 of lane l | of lane l + 4, and v_l the same for words 4-7.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i v0 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i v1 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i v2 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i v3 = _mm256_unpackhi_epi64(t5, t7);
    // Packing u_l with u_l+1 gives words 0-3 of lanes l, l + 1 | l + 4, l + 5.
    const __m256i pu01 = _mm256_packs_epi32(u0, u1);
    const __m256i pu23 = _mm256_packs_epi32(u2, u3);
    const __m256i pv01 = _mm256_packs_epi32(v0, v1);
    const __m256i pv23 = _mm256_packs_epi32(v2, v3);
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
  return storelanes(st, lanes);
}

#else
bool haveavx2() { return false; }
template <int N>
bool decodelanes(AdpcmState*, const uint8_t*, const int32_t*, int16_t* const*, size_t) {
  return false;
}
#endif

// Decodes one block of at most kGroupsPerNote groups in each of the eight lanes of chunks
// first..first+7 (chunk c starts at group c * per), on the vector lanes when it can, else
// with the 64-bit kernel.
template <int N>
void laneblock(AdpcmState* st, const uint8_t* data, size_t databytes, int16_t* out, size_t per,
               size_t first, size_t block, size_t groups) {
  bool vector = true;
  for (size_t l = 0; l < kLanes; ++l) vector = vector && inlanerange(st[l]);
  // The last lane reads up to 4 - N bytes past its block.
  const size_t lastend = ((first + kLanes - 1) * per + block + groups) * N + (4 - N);
  vector = vector && lastend <= databytes;
  alignas(32) int32_t offset[kLanes];
  int16_t* o[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    offset[l] = static_cast<int32_t>(((first + l) * per + block) * N);
    o[l] = out + ((first + l) * per + block) * 8;
  }
  if (vector && decodelanes<N>(st, data, offset, o, groups)) return;
  for (size_t l = 0; l < kLanes; ++l) {
    st[l] = Kernel<N>::decodegroups(st[l], data + offset[l], groups, o[l]);
  }
}

#if CODEC_VECTOR_LANES
// Encodes `groups` groups (at most kGroupsPerNote) in each of eight lanes: lane l reads from
// in[l] and writes to out[l], exactly as Kernel<N>::encodegroups. Every state must be in lane
// range on entry. Returns false, with `st` untouched, when a state left the range.
template <int N>
__attribute__((target("avx2"))) bool encodelanes(AdpcmState* st, const int16_t* const* in,
                                                 uint8_t* const* out, size_t groups) {
  constexpr int kMaxM = (1 << (N - 1)) - 1;
  const int64_t* steps = N == 2 ? kStep2 : N == 3 ? kStep3 : kStep4;
  alignas(32) int32_t factor[8] = {};
  for (int m = 0; m <= kMaxM; ++m) factor[m] = static_cast<int32_t>(steps[m]);
  const __m256i tfactor = _mm256_load_si256(reinterpret_cast<const __m256i*>(factor));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i sign = _mm256_set1_epi32(1 << (N - 1));
  const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  LaneStates lanes = loadlanes(st);
  alignas(32) uint32_t bytes[8];
  for (size_t g = 0; g < groups; ++g) {
    // Eight samples of every lane, turned round so that x[j] holds sample j of each lane.
    __m256i r[8];
    for (size_t l = 0; l < kLanes; ++l) {
      r[l] =
          _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + 8 * g)));
    }
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);  // samples 0 | 4 of lanes 0-3
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);  // 1 | 5
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);  // 2 | 6
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);  // 3 | 7
    const __m256i v0 = _mm256_unpacklo_epi64(t4, t6);  // the same of lanes 4-7
    const __m256i v1 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i v2 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i v3 = _mm256_unpackhi_epi64(t5, t7);
    const __m256i x[8] = {
        _mm256_permute2x128_si256(u0, v0, 0x20), _mm256_permute2x128_si256(u1, v1, 0x20),
        _mm256_permute2x128_si256(u2, v2, 0x20), _mm256_permute2x128_si256(u3, v3, 0x20),
        _mm256_permute2x128_si256(u0, v0, 0x31), _mm256_permute2x128_si256(u1, v1, 0x31),
        _mm256_permute2x128_si256(u2, v2, 0x31), _mm256_permute2x128_si256(u3, v3, 0x31)};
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
      const __m256i k = _mm256_permutevar8x32_epi32(tfactor, m);
      updatelanes(lanes, inc, k);
      acc = _mm256_or_si256(_mm256_slli_epi32(acc, N),
                            _mm256_or_si256(_mm256_and_si256(neg, sign), m));
    }
    // The 8 * N bits of each lane, most significant first, as bytes in order.
    acc = _mm256_shuffle_epi8(_mm256_slli_epi32(acc, 32 - 8 * N), bswap);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), acc);
    for (size_t l = 0; l < kLanes; ++l) std::memcpy(out[l] + N * g, &bytes[l], N);
  }
  return storelanes(st, lanes);
}

#else
template <int N>
bool encodelanes(AdpcmState*, const int16_t* const*, uint8_t* const*, size_t) {
  return false;
}
#endif

// Encodes one block of groups in each of the eight lanes, on the vector lanes when it can.
template <int N>
void encodelaneblock(AdpcmState* st, const int16_t* samples, uint8_t* out, size_t per, size_t first,
                     size_t block, size_t groups) {
  bool vector = true;
  for (size_t l = 0; l < kLanes; ++l) vector = vector && inlanerange(st[l]);
  const int16_t* in[kLanes];
  uint8_t* o[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    in[l] = samples + ((first + l) * per + block) * 8;
    o[l] = out + ((first + l) * per + block) * N;
  }
  if (vector && encodelanes<N>(st, in, o, groups)) return;
  for (size_t l = 0; l < kLanes; ++l) st[l] = Kernel<N>::encodegroups(st[l], in[l], groups, o[l]);
}

// Codes `groups` whole groups from `start` on vector lanes and threads; returns the state after
// the last group. `lanes(st, first, per, block, n)` codes groups block..block+n-1 of the eight
// chunks first..first+7 of `per` groups each, `code(state, group, n)` codes n groups from an
// absolute group on one lane. Needs groups >= kLanes * kMinLaneGroups.
template <typename Lanes, typename Code>
AdpcmState runonlanes(AdpcmState start, size_t groups, Lanes lanes, Code code) {
  static const size_t cores = usablecores();
  // Chunks long against the few ten thousand samples the chunks take to agree, and no more
  // threads than that gives work for.
  const size_t threads = std::clamp<size_t>(groups / (kLanes * kLaneGroupsPerChunk), 1, cores);
  const size_t chunks = kLanes * threads;
  const size_t per = groups / chunks;
  const size_t notecount = (per + kGroupsPerNote - 1) / kGroupsPerNote;
  std::vector<AdpcmState> notes(chunks * notecount);
  std::vector<AdpcmState> fixend(chunks);
  std::vector<size_t> fixstop(chunks);  // note index where the second pass stopped
  std::vector<char> met(chunks);

  auto work = [&](size_t t, std::barrier<>& between) {
    const size_t first = t * kLanes;
    AdpcmState st[kLanes];
    for (size_t l = 0; l < kLanes; ++l) st[l] = first + l == 0 ? start : AdpcmState{};
    for (size_t b = 0, i = 0; b < per; b += kGroupsPerNote, ++i) {
      lanes(st, first, per, b, std::min(kGroupsPerNote, per - b));
      for (size_t l = 0; l < kLanes; ++l) notes[(first + l) * notecount + i] = st[l];
    }
    between.arrive_and_wait();
    // The second pass, from the noted end of the chunk before.
    for (size_t l = 0; l < kLanes; ++l) {
      const size_t c = first + l;
      st[l] = c == 0 ? start : notes[c * notecount - 1];
    }
    size_t open = kLanes;
    for (size_t b = 0, i = 0; b < per && open > 0; b += kGroupsPerNote, ++i) {
      lanes(st, first, per, b, std::min(kGroupsPerNote, per - b));
      for (size_t l = 0; l < kLanes; ++l) {
        const size_t c = first + l;
        if (met[c]) continue;
        fixstop[c] = i;
        fixend[c] = st[l];
        if (samestate(st[l], notes[c * notecount + i])) {
          met[c] = 1;
          --open;
        }
      }
    }
  };
  {
    std::barrier between(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::thread> workers;
    for (size_t t = 1; t < threads; ++t) workers.emplace_back(work, t, std::ref(between));
    work(0, between);
    for (std::thread& w : workers) w.join();
  }

  // Chunk c's second pass is right when it started from the true state: chunk 0 always, and
  // chunk c + 1 whenever chunk c met its notes. After a chunk that did not, the next is
  // decoded again from the true state, at least as far as its second pass wrote.
  AdpcmState truth = start;
  bool startok = true;
  for (size_t c = 0; c < chunks; ++c) {
    const AdpcmState* note = &notes[c * notecount];
    if (!startok) {
      met[c] = 0;
      AdpcmState st = truth;
      for (size_t b = 0, i = 0; b < per; b += kGroupsPerNote, ++i) {
        st = code(st, c * per + b, std::min(kGroupsPerNote, per - b));
        if (i >= fixstop[c] && samestate(st, note[i])) {
          met[c] = 1;
          break;
        }
      }
      fixend[c] = st;
    }
    startok = met[c] != 0;
    truth = met[c] ? note[notecount - 1] : fixend[c];
  }
  // The groups left over after the equal chunks.
  return code(truth, chunks * per, groups - chunks * per);
}

// Decodes `data` into `out` (room for every codeword it completes), carrying state and the
// bits left over between calls.
template <int N>
void decodestream(AdpcmState& st, uint32_t& acc, int& accbits, std::span<const uint8_t> data,
                  int16_t* out) {
  // Whole groups start on a codeword boundary at a byte boundary; get there first.
  size_t lead = 0;
  while (accbits != 0 && lead < data.size()) {
    int before = accbits;
    Kernel<N>::decode(st, acc, accbits, data.subspan(lead, 1), out);
    out += (before + 8) / N;
    ++lead;
  }
  data = data.subspan(lead);
  const size_t groups = accbits == 0 ? data.size() / N : 0;
  if (haveavx2() && groups >= kLanes * kMinLaneGroups && data.size() < (size_t{1} << 31)) {
    st = runonlanes(
        st, groups,
        [&](AdpcmState* lanest, size_t first, size_t per, size_t block, size_t n) {
          laneblock<N>(lanest, data.data(), data.size(), out, per, first, block, n);
        },
        [&](AdpcmState s, size_t g, size_t n) {
          return Kernel<N>::decodegroups(s, data.data() + g * N, n, out + g * 8);
        });
  } else {
    st = runchunks(st, groups, [&](AdpcmState s, size_t g, size_t n) {
      return Kernel<N>::decodegroups(s, data.data() + g * N, n, out + g * 8);
    });
  }
  Kernel<N>::decode(st, acc, accbits, data.subspan(groups * N), out + groups * 8);
}

// Encodes `samples`, appending every completed byte to `out`.
template <int N>
void encodestream(AdpcmState& st, uint32_t& acc, int& accbits, std::span<const int16_t> samples,
                  std::vector<uint8_t>& out) {
  size_t lead = 0;
  while (accbits != 0 && lead < samples.size()) {
    Kernel<N>::encode(st, acc, accbits, samples.subspan(lead, 1), out);
    ++lead;
  }
  samples = samples.subspan(lead);
  const size_t groups = accbits == 0 ? samples.size() / 8 : 0;
  const size_t base = out.size();
  out.resize(base + groups * N);
  uint8_t* o = out.data() + base;
  auto code = [&](AdpcmState s, size_t g, size_t n) {
    return Kernel<N>::encodegroups(s, samples.data() + g * 8, n, o + g * N);
  };
  if (haveavx2() && groups >= kLanes * kMinLaneGroups) {
    st = runonlanes(
        st, groups,
        [&](AdpcmState* lanest, size_t first, size_t per, size_t block, size_t n) {
          encodelaneblock<N>(lanest, samples.data(), o, per, first, block, n);
        },
        code);
  } else {
    st = runchunks(st, groups, code);
  }
  Kernel<N>::encode(st, acc, accbits, samples.subspan(groups * 8), out);
}

// Calls f.template operator()<N>() for the codeword size `bits`.
template <typename F>
decltype(auto) withbits(int bits, F&& f) {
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

Decoder::Decoder(int bits) : bits_(bits) {
  checkbits(bits);
}

int16_t Decoder::decodeword(unsigned word) {
  word &= (1u << bits_) - 1;
  return withbits(bits_, [&]<int N>() { return Kernel<N>::decodeone(state_, word); });
}

void Decoder::decode(std::span<const uint8_t> data, std::vector<int16_t>& out) {
  size_t base = out.size();
  out.resize(base + (data.size() * 8 + static_cast<size_t>(accbits_)) / static_cast<size_t>(bits_));
  withbits(bits_,
           [&]<int N>() { decodestream<N>(state_, acc_, accbits_, data, out.data() + base); });
}

Encoder::Encoder(int bits) : bits_(bits) {
  checkbits(bits);
}

unsigned Encoder::encodeword(int16_t sample) {
  return withbits(bits_, [&]<int N>() { return Kernel<N>::encodeone(state_, sample); });
}

void Encoder::encode(std::span<const int16_t> samples, std::vector<uint8_t>& out) {
  withbits(bits_, [&]<int N>() { encodestream<N>(state_, acc_, accbits_, samples, out); });
}

void Encoder::finish(std::vector<uint8_t>& out) {
  if (accbits_ > 0) {
    out.push_back(static_cast<uint8_t>(acc_ << (8 - accbits_)));
    acc_ = 0;
    accbits_ = 0;
  }
}

size_t encodedsize(size_t samples, int bits) {
  checkbits(bits);
  return (samples * static_cast<size_t>(bits) + 7) / 8;
}

void decodeinto(std::span<const uint8_t> data, int bits, std::span<int16_t> out) {
  if (out.size() != codewordcount(data.size(), bits)) {
    throw std::invalid_argument("decodeinto needs room for exactly every codeword");
  }
  AdpcmState st;
  uint32_t acc = 0;
  int accbits = 0;
  withbits(bits, [&]<int N>() { decodestream<N>(st, acc, accbits, data, out.data()); });
}

void encodeinto(std::span<const int16_t> samples, int bits, std::span<uint8_t> out) {
  if (out.size() != encodedsize(samples.size(), bits)) {
    throw std::invalid_argument("encodeinto needs room for exactly the encoded bytes");
  }
  AdpcmState st;
  uint32_t acc = 0;
  int accbits = 0;
  const size_t groups = samples.size() / 8;
  withbits(bits, [&]<int N>() {
    auto code = [&](AdpcmState s, size_t g, size_t n) {
      return Kernel<N>::encodegroups(s, samples.data() + g * 8, n, out.data() + g * N);
    };
    if (haveavx2() && groups >= kLanes * kMinLaneGroups) {
      st = runonlanes(
          st, groups,
          [&](AdpcmState* lanest, size_t first, size_t per, size_t block, size_t n) {
            encodelaneblock<N>(lanest, samples.data(), out.data(), per, first, block, n);
          },
          code);
    } else {
      st = runchunks(st, groups, code);
    }
    // The last few samples, then the padding of the last byte.
    std::vector<uint8_t> tail;
    Kernel<N>::encode(st, acc, accbits, samples.subspan(groups * 8), tail);
    if (accbits > 0) tail.push_back(static_cast<uint8_t>(acc << (8 - accbits)));
    std::copy(tail.begin(), tail.end(), out.data() + groups * N);
  });
}

std::vector<int16_t> decode(std::span<const uint8_t> data, int bits) {
  std::vector<int16_t> out(codewordcount(data.size(), bits));
  decodeinto(data, bits, out);
  return out;
}

std::vector<uint8_t> encode(std::span<const int16_t> samples, int bits) {
  std::vector<uint8_t> out(encodedsize(samples.size(), bits));
  encodeinto(samples, bits, out);
  return out;
}

}  // namespace codec
