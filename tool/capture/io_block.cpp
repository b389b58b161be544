// The IO block: one call per IO cycle on the device's real-time IO thread.
// Everything here works in the sample buffer and the ring that set-up
// allocated; nothing allocates, locks or calls the system.
//
// The conversion is the hot loop of a command that runs for hours. It is
// written as plain loops that the compiler vectorises; the common layouts
// (one buffer holding the whole stream, the first channels of one interleaved
// buffer, one single-channel buffer per stream channel) get loops whose shape
// is fixed at compile time, so that the vectoriser can use shuffles instead of
// one sample at a time. On x86-64 the same loops are also compiled for AVX2 and
// AVX-512, with hand-written loops where the vectoriser falls short; set-up
// picks the variant once, by what the processor offers, and each variant uses
// its own loop for a layout only where that measured faster. The baseline
// build needs no special flags (its run loop on x86-64 is written with SSE2,
// which every x86-64 processor has). Every variant computes the same integers.
#include "capture/capture.h"

#include <Block.h>

#include <algorithm>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Samples go to the stream in the machine's byte order, which is the stream's
// little-endian order on every machine this tool is built for.
static_assert(std::endian::native == std::endian::little, "the sample stream is little-endian");

#define KQ_INLINE inline __attribute__((always_inline))

namespace {

// Each step is one vector operation on x86-64 and arm64: multiply, min, max,
// a NaN mask, truncating conversion. The clamp runs in single precision before
// the conversion, so the conversion is always in range; the integer clamp
// changes no value but lets the compiler narrow with a saturating pack.
KQ_INLINE std::int16_t convertOne(float sample) {
  float x = sample * 32767.0f;
  x = x > 32767.0f ? 32767.0f : x;
  x = x < -32768.0f ? -32768.0f : x;
  x = x == x ? x : 0.0f;  // not a number: silence
  std::int32_t value = static_cast<std::int32_t>(x);
  value = value > 32767 ? 32767 : value;
  value = value < -32768 ? -32768 : value;
  return static_cast<std::int16_t>(value);
}

KQ_INLINE void convertRun(std::int16_t *__restrict out, const float *__restrict in, std::size_t count) {
#pragma clang loop vectorize_width(16) interleave_count(1)
  for (std::size_t i = 0; i < count; ++i) out[i] = convertOne(in[i]);
}

// Channels [0, M) of an interleaved buffer of N channels are the whole stream.
template <int N, int M>
KQ_INLINE void firstChannels(std::int16_t *__restrict out, const float *__restrict in, std::int64_t frames) {
  for (std::int64_t f = 0; f < frames; ++f)
    for (int c = 0; c < M; ++c) out[f * M + c] = convertOne(in[f * N + c]);
}

// C single-channel buffers are the whole stream, one stream channel each.
template <int C>
KQ_INLINE void oneChannelBuffers(std::int16_t *__restrict out, const float *const *in, std::int64_t frames) {
  const float *__restrict channel[C];
  for (int k = 0; k < C; ++k) channel[k] = in[k];
  for (std::int64_t f = 0; f < frames; ++f)
    for (int k = 0; k < C; ++k) out[f * C + k] = convertOne(channel[k][f]);
}

// Channels [0, m) of an interleaved buffer of n channels into stream channels
// [column, column + m) of a stream of c channels: any layout.
KQ_INLINE void anyChannels(std::int16_t *out, std::int64_t c, std::int64_t column, const float *in, std::int64_t n,
                           std::int64_t m, std::int64_t frames) {
  for (std::int64_t f = 0; f < frames; ++f) {
    std::int16_t *slot = out + f * c + column;
    const float *sample = in + f * n;
    for (std::int64_t k = 0; k < m; ++k) slot[k] = convertOne(sample[k]);
  }
}

// One variant's loops, one per layout with a loop of its own, and the general one.
using RunLoop = void (*)(std::int16_t *, const float *, std::size_t);
using FirstLoop = void (*)(std::int16_t *, const float *, std::int64_t);
using BuffersLoop = void (*)(std::int16_t *, const float *const *, std::int64_t);
using AnyLoop = void (*)(std::int16_t *, std::int64_t, std::int64_t, const float *, std::int64_t, std::int64_t,
                         std::int64_t);

struct Loops {
  RunLoop run;             // one buffer of exactly the stream's channels
  FirstLoop first[4][2];   // [N / 2 - 1][M - 1]: channels [0, M) of one buffer of N = 2, 4, 6, 8
  BuffersLoop buffers[7];  // [C - 2]: C = 2 … 8 single-channel buffers
  AnyLoop any;             // anything else, buffer by buffer
};

// The loops above compiled for one instruction set. The attribute lets the
// compiler use that set inside these functions only.
#define KQ_LOOPS(NAME, TARGET)                                                                             \
  namespace NAME {                                                                                         \
  TARGET void run(std::int16_t *out, const float *in, std::size_t count) {                                 \
    convertRun(out, in, count);                                                                            \
  }                                                                                                        \
  template <int N, int M>                                                                                  \
  TARGET void first(std::int16_t *out, const float *in, std::int64_t frames) {                             \
    firstChannels<N, M>(out, in, frames);                                                                  \
  }                                                                                                        \
  template <int C>                                                                                         \
  TARGET void buffers(std::int16_t *out, const float *const *in, std::int64_t frames) {                    \
    oneChannelBuffers<C>(out, in, frames);                                                                 \
  }                                                                                                        \
  TARGET void any(std::int16_t *out, std::int64_t c, std::int64_t column, const float *in, std::int64_t n, \
                  std::int64_t m, std::int64_t frames) {                                                   \
    anyChannels(out, c, column, in, n, m, frames);                                                         \
  }                                                                                                        \
  constexpr Loops loops = {                                                                                \
      run,                                                                                                 \
      {{first<2, 1>, first<2, 2>},                                                                         \
       {first<4, 1>, first<4, 2>},                                                                         \
       {first<6, 1>, first<6, 2>},                                                                         \
       {first<8, 1>, first<8, 2>}},                                                                        \
      {buffers<2>, buffers<3>, buffers<4>, buffers<5>, buffers<6>, buffers<7>, buffers<8>},                \
      any,                                                                                                 \
  };                                                                                                       \
  }

KQ_LOOPS(baseline, )

#if defined(__x86_64__)
#define KQ_AVX2 __attribute__((target("avx2")))
#define KQ_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
KQ_LOOPS(avx2, KQ_AVX2)
KQ_LOOPS(avx512, KQ_AVX512)

// Loops written by hand for the commonest layouts, in fewer steps than the
// vectoriser finds: a run of samples, and eight single-channel buffers into
// 8-channel frames, which the vectoriser transposes poorly. Each computes the
// same integers as convertOne.
//
// The quick loops take three steps a vector: multiply, truncating conversion,
// and a running minimum of the conversions. The conversion gives the lowest
// 32-bit value for not a number and for a product outside the 32-bit range,
// and a saturating narrowing clamps every other product as the rule does
// (above 32767 to 32767, below -32768 to -32768). So when that lowest value
// never appeared, the quick loop's samples are the rule's; when it did (not a
// number, an infinity, a sample beyond ±65,538), the exact loop converts the
// same input again. The running minimum costs one integer step where an exact
// loop spends a float minimum and a not-a-number mask.

// The baseline's run with SSE2, which every x86-64 processor has: the quick
// loop marks the out-of-range value with a comparison, as SSE2 has no 32-bit
// minimum.
KQ_INLINE __m128i convertExact4(const float *in, __m128i &) {
  const __m128 top = _mm_set1_ps(32767.0f);
  const __m128 x = _mm_loadu_ps(in);
  return _mm_cvttps_epi32(_mm_and_ps(_mm_min_ps(_mm_mul_ps(x, top), top), _mm_cmpord_ps(x, x)));
}

KQ_INLINE __m128i convertQuick4(const float *in, __m128i &outOfRange) {
  const __m128i value = _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(in), _mm_set1_ps(32767.0f)));
  outOfRange = _mm_or_si128(outOfRange, _mm_cmpeq_epi32(value, _mm_set1_epi32(INT32_MIN)));
  return value;
}

template <__m128i (*Convert)(const float *, __m128i &)>
KQ_INLINE bool runSteps(std::int16_t *out, const float *in, std::size_t count) {
  __m128i outOfRange = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_packs_epi32(Convert(in + i, outOfRange), Convert(in + i + 4, outOfRange)));
  convertRun(out + i, in + i, count - i);
  return _mm_movemask_epi8(outOfRange) == 0;
}

void runSse2(std::int16_t *out, const float *in, std::size_t count) {
  if (!runSteps<convertQuick4>(out, in, count)) runSteps<convertExact4>(out, in, count);
}

// The exact conversion: the product with 32767 capped at 32767 (positive
// infinity too), not a number masked to 0, truncated to 32 bits; below the
// 32-bit range the conversion gives the lowest value. A saturating narrowing
// then makes the clamp at -32768.
KQ_AVX2 KQ_INLINE __m256i convertSaturating8(const float *in) {
  const __m256 top = _mm256_set1_ps(32767.0f);
  const __m256 x = _mm256_loadu_ps(in);
  const __m256 number = _mm256_cmp_ps(x, x, _CMP_ORD_Q);
  return _mm256_cvttps_epi32(_mm256_and_ps(_mm256_min_ps(_mm256_mul_ps(x, top), top), number));
}

// The quick conversion: the truncated product, and the running minimum.
KQ_AVX2 KQ_INLINE __m256i convertQuick8(const float *in, __m256i &least) {
  const __m256i value = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(in), _mm256_set1_ps(32767.0f)));
  least = _mm256_min_epi32(least, value);
  return value;
}

// Whether a running minimum met the conversion's out-of-range value.
KQ_AVX2 KQ_INLINE bool metOutOfRange(__m256i least) {
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(least, _mm256_set1_epi32(INT32_MIN))) != 0;
}

// A run, 16 samples a step; the narrowing works per 128-bit half, and the
// 64-bit pieces go back in order.
template <__m256i (*Convert)(const float *, __m256i &)>
KQ_AVX2 KQ_INLINE bool runSteps(std::int16_t *out, const float *in, std::size_t count) {
  __m256i least0 = _mm256_setzero_si256(), least1 = least0;
  std::size_t i = 0;
#pragma clang loop unroll_count(4)
  for (; i + 16 <= count; i += 16) {
    const __m256i packed = _mm256_packs_epi32(Convert(in + i, least0), Convert(in + i + 8, least1));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  convertRun(out + i, in + i, count - i);
  return !metOutOfRange(_mm256_min_epi32(least0, least1));
}

KQ_AVX2 KQ_INLINE __m256i convertExact8(const float *in, __m256i &) {
  return convertSaturating8(in);
}

KQ_AVX2 void runAvx2(std::int16_t *out, const float *in, std::size_t count) {
  if (!runSteps<convertQuick8>(out, in, count)) runSteps<convertExact8>(out, in, count);
}

// 8 frames a step: narrow channel pairs (0, 2), (1, 3), (4, 6), (5, 7), then
// interleave 16-, 32- and 64-bit pieces within each 128-bit half (frames 0-3
// and 4-7), then put frames together across the halves.
template <__m256i (*Convert)(const float *, __m256i &)>
KQ_AVX2 KQ_INLINE bool eightBufferSteps(std::int16_t *out, const float *const *channel, std::int64_t frames) {
  __m256i least0 = _mm256_setzero_si256(), least1 = least0;
  for (std::int64_t f = 0; f + 8 <= frames; f += 8) {
    const __m256i p02 = _mm256_packs_epi32(Convert(channel[0] + f, least0), Convert(channel[2] + f, least1));
    const __m256i p13 = _mm256_packs_epi32(Convert(channel[1] + f, least0), Convert(channel[3] + f, least1));
    const __m256i p46 = _mm256_packs_epi32(Convert(channel[4] + f, least0), Convert(channel[6] + f, least1));
    const __m256i p57 = _mm256_packs_epi32(Convert(channel[5] + f, least0), Convert(channel[7] + f, least1));
    const __m256i a01 = _mm256_unpacklo_epi16(p02, p13);  // channels 0, 1 of frames 0-3 | 4-7
    const __m256i a23 = _mm256_unpackhi_epi16(p02, p13);
    const __m256i a45 = _mm256_unpacklo_epi16(p46, p57);
    const __m256i a67 = _mm256_unpackhi_epi16(p46, p57);
    const __m256i b01 = _mm256_unpacklo_epi32(a01, a23);  // channels 0-3 of frames 0, 1 | 4, 5
    const __m256i b23 = _mm256_unpackhi_epi32(a01, a23);  // channels 0-3 of frames 2, 3 | 6, 7
    const __m256i c01 = _mm256_unpacklo_epi32(a45, a67);  // channels 4-7 …
    const __m256i c23 = _mm256_unpackhi_epi32(a45, a67);
    const __m256i r0 = _mm256_unpacklo_epi64(b01, c01);  // frame 0 | frame 4
    const __m256i r1 = _mm256_unpackhi_epi64(b01, c01);  // frame 1 | frame 5
    const __m256i r2 = _mm256_unpacklo_epi64(b23, c23);  // frame 2 | frame 6
    const __m256i r3 = _mm256_unpackhi_epi64(b23, c23);  // frame 3 | frame 7
    auto *to = reinterpret_cast<__m256i *>(out + f * 8);
    _mm256_storeu_si256(to + 0, _mm256_permute2x128_si256(r0, r1, 0x20));
    _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(r2, r3, 0x20));
    _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(r0, r1, 0x31));
    _mm256_storeu_si256(to + 3, _mm256_permute2x128_si256(r2, r3, 0x31));
  }
  return !metOutOfRange(_mm256_min_epi32(least0, least1));
}

KQ_AVX2 void eightBuffersAvx2(std::int16_t *out, const float *const *in, std::int64_t frames) {
  const float *channel[8];
  for (int k = 0; k < 8; ++k) channel[k] = in[k];
  if (!eightBufferSteps<convertQuick8>(out, channel, frames)) eightBufferSteps<convertExact8>(out, channel, frames);
  const std::int64_t f = frames / 8 * 8;
  const float *rest[8];
  for (int k = 0; k < 8; ++k) rest[k] = channel[k] + f;
  oneChannelBuffers<8>(out + f * 8, rest, frames - f);
}

// Two single-channel buffers into 2-channel frames, 8 frames a step: narrow
// the two channels together (frames 0-3 of both, then 4-7 of both), then
// interleave the words within each 128-bit half, which leaves the frames in order.
template <__m256i (*Convert)(const float *, __m256i &)>
KQ_AVX2 KQ_INLINE bool twoBufferSteps(std::int16_t *out, const float *left, const float *right, std::int64_t frames) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  __m256i least0 = _mm256_setzero_si256(), least1 = least0;
#pragma clang loop unroll_count(4)
  for (std::int64_t f = 0; f + 8 <= frames; f += 8) {
    const __m256i packed = _mm256_packs_epi32(Convert(left + f, least0), Convert(right + f, least1));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + f * 2), _mm256_shuffle_epi8(packed, pairs));
  }
  return !metOutOfRange(_mm256_min_epi32(least0, least1));
}

KQ_AVX2 void twoBuffersAvx2(std::int16_t *out, const float *const *in, std::int64_t frames) {
  const float *left = in[0], *right = in[1];
  if (!twoBufferSteps<convertQuick8>(out, left, right, frames)) twoBufferSteps<convertExact8>(out, left, right, frames);
  const std::int64_t f = frames / 8 * 8;
  const float *rest[2] = {left + f, right + f};
  oneChannelBuffers<2>(out + f * 2, rest, frames - f);
}

// The exact conversion with AVX-512: not a number masked to 0 by the
// conversion itself.
KQ_AVX512 KQ_INLINE __m512i convertExact16(const float *in, __m512i &) {
  const __m512 top = _mm512_set1_ps(32767.0f);
  const __m512 x = _mm512_loadu_ps(in);
  const __mmask16 number = _mm512_cmp_ps_mask(x, x, _CMP_ORD_Q);
  return _mm512_maskz_cvttps_epi32(number, _mm512_min_ps(_mm512_mul_ps(x, top), top));
}

KQ_AVX512 KQ_INLINE __m512i convertQuick16(const float *in, __m512i &least) {
  const __m512i value = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_loadu_ps(in), _mm512_set1_ps(32767.0f)));
  least = _mm512_min_epi32(least, value);
  return value;
}

KQ_AVX512 KQ_INLINE bool metOutOfRange(__m512i least) {
  return _mm512_cmpeq_epi32_mask(least, _mm512_set1_epi32(INT32_MIN)) != 0;
}

template <__m512i (*Convert)(const float *, __m512i &)>
KQ_AVX512 KQ_INLINE bool runSteps(std::int16_t *out, const float *in, std::size_t count) {
  const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
  __m512i least0 = _mm512_setzero_si512(), least1 = least0;
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m512i packed = _mm512_packs_epi32(Convert(in + i, least0), Convert(in + i + 16, least1));
    _mm512_storeu_si512(out + i, _mm512_permutexvar_epi64(order, packed));
  }
  convertRun(out + i, in + i, count - i);
  return !metOutOfRange(_mm512_min_epi32(least0, least1));
}

KQ_AVX512 void runAvx512(std::int16_t *out, const float *in, std::size_t count) {
  if (!runSteps<convertQuick16>(out, in, count)) runSteps<convertExact16>(out, in, count);
}

// Word indices for vpermt2w, 0-31 from the first table, 32-63 from the second.
struct Words {
  std::int16_t at[32];
};

// Round one: channels 0-3 (or 4-7) of frames 8h … 8h + 7, word f × 4 + c, from
// the narrowed pairs (c = 0, 1 in the first table, 2, 3 in the second), which
// hold pair channel p of frame g at word (g / 4) × 8 + p × 4 + g % 4.
constexpr Words roundOne(int h) {
  Words w{};
  for (int i = 0; i < 32; ++i) {
    const int f = 8 * h + i / 4, c = i % 4;
    w.at[i] = static_cast<std::int16_t>((c / 2) * 32 + (f / 4) * 8 + (c % 2) * 4 + f % 4);
  }
  return w;
}

// Round two: frames 4j … 4j + 3 of all 8 channels, word f × 8 + c, from the
// round-one tables of channels 0-3 and 4-7 for the same frames.
constexpr Words roundTwo(int j) {
  Words w{};
  for (int i = 0; i < 32; ++i) {
    const int f = 4 * (j % 2) + i / 8, c = i % 8;
    w.at[i] = static_cast<std::int16_t>((c / 4) * 32 + f * 4 + c % 4);
  }
  return w;
}

constexpr Words kRoundOne[2] = {roundOne(0), roundOne(1)};
constexpr Words kRoundTwo[2] = {roundTwo(0), roundTwo(1)};

// 16 frames a step: narrow channel pairs (128-bit halves: frames 0-3, 4-7, …),
// then two rounds of two-table word permutes make the 16 × 8 transpose.
template <__m512i (*Convert)(const float *, __m512i &)>
KQ_AVX512 KQ_INLINE bool eightBufferSteps(std::int16_t *out, const float *const *channel, std::int64_t frames) {
  const __m512i one0 = _mm512_loadu_si512(kRoundOne[0].at), one1 = _mm512_loadu_si512(kRoundOne[1].at);
  const __m512i two0 = _mm512_loadu_si512(kRoundTwo[0].at), two1 = _mm512_loadu_si512(kRoundTwo[1].at);
  __m512i least0 = _mm512_setzero_si512(), least1 = least0;
  for (std::int64_t f = 0; f + 16 <= frames; f += 16) {
    const __m512i p01 = _mm512_packs_epi32(Convert(channel[0] + f, least0), Convert(channel[1] + f, least1));
    const __m512i p23 = _mm512_packs_epi32(Convert(channel[2] + f, least0), Convert(channel[3] + f, least1));
    const __m512i p45 = _mm512_packs_epi32(Convert(channel[4] + f, least0), Convert(channel[5] + f, least1));
    const __m512i p67 = _mm512_packs_epi32(Convert(channel[6] + f, least0), Convert(channel[7] + f, least1));
    const __m512i low0 = _mm512_permutex2var_epi16(p01, one0, p23);   // channels 0-3, frames 0-7
    const __m512i low1 = _mm512_permutex2var_epi16(p01, one1, p23);   // channels 0-3, frames 8-15
    const __m512i high0 = _mm512_permutex2var_epi16(p45, one0, p67);  // channels 4-7, frames 0-7
    const __m512i high1 = _mm512_permutex2var_epi16(p45, one1, p67);  // channels 4-7, frames 8-15
    std::int16_t *to = out + f * 8;
    _mm512_storeu_si512(to, _mm512_permutex2var_epi16(low0, two0, high0));
    _mm512_storeu_si512(to + 32, _mm512_permutex2var_epi16(low0, two1, high0));
    _mm512_storeu_si512(to + 64, _mm512_permutex2var_epi16(low1, two0, high1));
    _mm512_storeu_si512(to + 96, _mm512_permutex2var_epi16(low1, two1, high1));
  }
  return !metOutOfRange(_mm512_min_epi32(least0, least1));
}

KQ_AVX512 void eightBuffersAvx512(std::int16_t *out, const float *const *in, std::int64_t frames) {
  const float *channel[8];
  for (int k = 0; k < 8; ++k) channel[k] = in[k];
  if (!eightBufferSteps<convertQuick16>(out, channel, frames)) eightBufferSteps<convertExact16>(out, channel, frames);
  const std::int64_t f = frames / 16 * 16;
  const float *rest[8];
  for (int k = 0; k < 8; ++k) rest[k] = channel[k] + f;
  oneChannelBuffers<8>(out + f * 8, rest, frames - f);
}

// Which loop each variant runs, layout by layout: a variant's own loop only
// where bench/capture_io_bench measured it faster than the baseline's. The
// vectorised loops lose where they gather samples from far apart: the first
// 2 of 8 interleaved channels under AVX2 (about twice the baseline's time),
// and the general path under both (about three times). The hand-written run,
// two-buffer and eight-buffer loops measured faster than the vectorised ones
// in every variant (eight buffers at 512 frames, against a memcpy of the input
// bytes: AVX-512 0.8-0.9 times, AVX2 1.2, baseline 8-9). Under AVX2, at 64,
// 512 and 4,096 frames, against libswresample converting the same input: one
// interleaved buffer of 8 channels 0.3-0.4, 0.5-0.65 and 0.65-0.8 times; two
// of eight single-channel buffers 0.35-0.5, 0.45-0.5 and 0.55-0.6 (the
// vectorised loop: 0.45, 1.0 and 1.2); all eight 0.1. The run and two-buffer
// loops take four steps a turn: at 4,096 frames, one step a turn measured
// 0.9-1.3 times libswresample's time.
constexpr Loops avx2Loops() {
  Loops loops = avx2::loops;
  loops.run = runAvx2;
  loops.first[3][1] = baseline::first<8, 2>;
  loops.buffers[0] = twoBuffersAvx2;
  loops.buffers[6] = eightBuffersAvx2;
  loops.any = baseline::any;
  return loops;
}
constexpr Loops avx512Loops() {
  Loops loops = avx512::loops;
  loops.run = runAvx512;
  loops.buffers[6] = eightBuffersAvx512;
  loops.any = baseline::any;
  return loops;
}
constexpr Loops baselineLoops() {
  Loops loops = baseline::loops;
  loops.run = runSse2;
  return loops;
}
#endif

const Loops kLoops[] = {
#if defined(__x86_64__)
    baselineLoops(),
    avx2Loops(),
    avx512Loops(),
#else
    baseline::loops,
#endif
};

const Loops &loopsOf(CaptureVariant variant) {
  const auto index = static_cast<std::size_t>(variant);
  return index < std::size(kLoops) ? kLoops[index] : kLoops[0];
}

// The layouts with loops of their own; false when the cycle isn't one of them.
bool fastLayout(const Loops &loops, const CaptureContext &context, const AudioBufferList &input, std::int64_t frames) {
  const std::int64_t c = context.channels;
  const AudioBuffer &first = input.mBuffers[0];
  const auto *data = static_cast<const float *>(first.mData);
  const std::int64_t n = first.mNumberChannels;
  // The first buffer alone supplies every stream channel.
  if (n >= c) {
    if (n == c) {
      loops.run(context.samples, data, static_cast<std::size_t>(frames * c));
      return true;
    }
    if (n > 8 || n % 2 != 0 || c > 2) return false;
    loops.first[n / 2 - 1][c - 1](context.samples, data, frames);
    return true;
  }
  // One full single-channel buffer per stream channel.
  if (c > 8 || input.mNumberBuffers < c) return false;
  const float *channels[8];
  for (std::int64_t k = 0; k < c; ++k) {
    const AudioBuffer &b = input.mBuffers[k];
    if (b.mNumberChannels != 1 || b.mData == nullptr || b.mDataByteSize / 4 < frames) return false;
    channels[k] = static_cast<const float *>(b.mData);
  }
  loops.buffers[c - 2](context.samples, channels, frames);
  return true;
}

}  // namespace

std::int16_t convertSample(float sample) {
  return convertOne(sample);
}

void convertSamples(CaptureVariant variant, std::int16_t *out, const float *in, std::size_t count) {
  loopsOf(variant).run(out, in, count);
}

std::size_t captureCycle(const CaptureContext &context, const AudioBufferList *input) {
  if (input == nullptr || input->mNumberBuffers == 0) return 0;
  const AudioBuffer &first = input->mBuffers[0];
  // A first buffer of zero channels gives no frame size; the cycle writes nothing.
  if (first.mData == nullptr || first.mNumberChannels == 0) return 0;
  std::int64_t frames = first.mDataByteSize / (std::int64_t{first.mNumberChannels} * 4);
  frames = std::min(frames, context.frameCap);
  if (frames == 0) return 0;

  const Loops &loops = loopsOf(context.variant);
  const std::int64_t streamChannels = context.channels;
  const std::size_t bytes = static_cast<std::size_t>(frames * streamChannels) * sizeof(std::int16_t);
  if (fastLayout(loops, context, *input, frames)) return bytes;

  std::int64_t offset = 0;
  for (UInt32 b = 0; b < input->mNumberBuffers && offset < streamChannels; ++b) {
    const AudioBuffer &buffer = input->mBuffers[b];
    const std::int64_t n = buffer.mNumberChannels;
    if (buffer.mData != nullptr && n > 0) {
      const std::int64_t m = std::min(n, streamChannels - offset);
      // A buffer is read only within its own data; frames it lacks are silence.
      const std::int64_t own = std::min<std::int64_t>(buffer.mDataByteSize / (n * 4), frames);
      loops.any(context.samples, streamChannels, offset, static_cast<const float *>(buffer.mData), n, m, own);
      for (std::int64_t f = own; f < frames; ++f)
        std::fill_n(context.samples + f * streamChannels + offset, m, std::int16_t{0});
    }
    offset += n;
  }
  return bytes;
}

AudioDeviceIOBlock makeCaptureBlock(std::shared_ptr<const CaptureContext> context) {
  // The block holds its own reference to the context: the platform's copy of
  // the block keeps it alive for as long as the IOProc exists.
  AudioDeviceIOBlock block = ^(const AudioTimeStamp *, const AudioBufferList *inInputData, const AudioTimeStamp *,
                               AudioBufferList *, const AudioTimeStamp *) {
    const std::size_t bytes = captureCycle(*context, inInputData);
    if (bytes == 0) return;
    // The writer thread takes it from here; a full ring drops the cycle whole.
    context->ring->push(context->samples, bytes);
  };
  return Block_copy(block);
}
