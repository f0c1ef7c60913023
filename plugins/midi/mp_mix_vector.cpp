// Eight frames of a voice into a 16-bit stereo mix at once. The
// frame-by-frame loop computes in 64 bits; here every product is split so
// that it fits a 32-bit lane exactly (the ranges MpStereo16Run names), so
// the values added to the mix are the same.
#include "mp_mix_vector.h"

#include <atomic>
#include <climits>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RUK_MIDI_AVX2 1
#endif

namespace ruk::midi {
namespace {

#if RUK_MIDI_AVX2
bool ProcessorHasAvx2() {
  __builtin_cpu_init();  // this may run before the run-time library's own constructors
  return __builtin_cpu_supports("avx2");
}
#else
bool ProcessorHasAvx2() { return false; }
#endif

std::atomic<bool> vectorMixing{ProcessorHasAvx2()};

#if RUK_MIDI_AVX2

// floor(v * factor / 2^Shift) without a 64-bit product: the high part times
// the factor plus the low part's product shifted. Exact while 0 <= factor <
// 2^(31 - Shift) and (v >> Shift) * factor fits 32 bits.
template <int Shift>
__attribute__((target("avx2"))) inline __m256i MulShift(__m256i v, __m256i factor) {
  const __m256i lowMask = _mm256_set1_epi32((1 << Shift) - 1);
  __m256i high = _mm256_mullo_epi32(_mm256_srai_epi32(v, Shift), factor);
  __m256i low = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_and_si256(v, lowMask), factor), Shift);
  return _mm256_add_epi32(high, low);
}

// The sample and the next one at each of the eight positions, in the low
// two bytes of each lane (lanes outside `keep` may hold anything). With
// steps of at most four samples the positions of four frames lie within 16
// bytes: two loads and a byte shuffle pick them; longer steps gather.
template <bool Window>
__attribute__((target("avx2"))) inline __m256i FetchPairs(const int8_t* wave, __m256i position, __m256i keep,
                                                          uint32_t first, uint32_t fifth) {
  if constexpr (Window) {
    __m256i window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wave + first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(wave + fifth)), 1);
    __m256i offset = _mm256_sub_epi32(position, _mm256_shuffle_epi32(position, 0));
    // Bytes offset and offset + 1, then two zero bytes (0x80 selects zero).
    __m256i select = _mm256_add_epi32(_mm256_add_epi32(offset, _mm256_slli_epi32(offset, 8)),
                                      _mm256_set1_epi32(static_cast<int32_t>(0x80800100u)));
    return _mm256_shuffle_epi8(window, select);
  } else {
    return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(wave), position,
                                       keep, 1);
  }
}

// Where a block's amplitudes come from: one for the whole run, a straight
// ramp of the envelope, or a list (the tremolo); or a one-shot sample, at
// one loudness and without interpolation.
enum class Amplitude { kFixed, kRamp, kListed, kOneShot };

// The loop's state in vectors: the levels and positions of the next eight
// frames.
template <Amplitude Source, bool Window>
class BlockMixer {
 public:
  __attribute__((target("avx2"))) BlockMixer(const MpStereo16Run& r, const int32_t* listed)
      : wave_(r.wave), listed_(listed), step_(r.step), at_(r.at) {
    volume_ = _mm256_set1_epi32(r.volume);
    right_ = _mm256_set1_epi32(r.right);
    // The levels after each frame's envelope step (the sums wrap like the
    // frame-by-frame ones and land on the same values).
    const auto rate = static_cast<uint32_t>(r.rate);
    level_ = _mm256_add_epi32(_mm256_set1_epi32(r.level),
                              _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int32_t>(rate)),
                                                 _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8)));
    levelStep_ = _mm256_set1_epi32(static_cast<int32_t>(rate * 8));
    amplitude_ = MulShift<21>(level_, volume_);  // fixed without a ramp
    // Positions of frames 0, 1, 4, 5 and of 2, 3, 6, 7: one shuffle then
    // puts their high (and low) halves in frame order.
    const uint64_t s = step_;
    atA_ = _mm256_setr_epi64x(At(at_), At(at_ + s), At(at_ + 4 * s), At(at_ + 5 * s));
    atB_ = _mm256_setr_epi64x(At(at_ + 2 * s), At(at_ + 3 * s), At(at_ + 6 * s), At(at_ + 7 * s));
    atStep_ = _mm256_set1_epi64x(At(8 * s));
  }

  // Adds the next eight frames to `out`, those of `keep` only, and moves on.
  __attribute__((target("avx2"))) void Mix(int32_t* out, __m256i keep) {
    __m256 a = _mm256_castsi256_ps(atA_), c = _mm256_castsi256_ps(atB_);
    __m256i position = _mm256_castps_si256(_mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1)));
    __m256i low = _mm256_castps_si256(_mm256_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0)));
    __m256i pairs = FetchPairs<Window>(wave_, position, keep, static_cast<uint32_t>(at_ >> 32),
                                       static_cast<uint32_t>((at_ + 4 * step_) >> 32));
    __m256i x = _mm256_srai_epi32(_mm256_slli_epi32(pairs, 24), 24);
    __m256i leftOut, rightOut;
    if constexpr (Source == Amplitude::kOneShot) {
      // e = 2 x volume and e x right fit 32 bits as they are.
      __m256i e = _mm256_mullo_epi32(_mm256_add_epi32(x, x), volume_);
      __m256i f = _mm256_srai_epi32(_mm256_mullo_epi32(e, right_), 7);
      leftOut = _mm256_and_si256(_mm256_sub_epi32(e, f), keep);
      rightOut = _mm256_and_si256(f, keep);
    } else {
      __m256i x1 = _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 24);
      __m256i fraction = _mm256_srli_epi32(low, 16);
      __m256i xi = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(x1, x), fraction), _mm256_slli_epi32(x, 16)), 10);
      if constexpr (Source == Amplitude::kRamp) {
        amplitude_ = MulShift<21>(level_, volume_);
        level_ = _mm256_add_epi32(level_, levelStep_);
      } else if constexpr (Source == Amplitude::kListed) {
        amplitude_ = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(listed_));
        listed_ += 8;
      }
      __m256i m = _mm256_mullo_epi32(xi, amplitude_);
      __m256i h = MulShift<7>(m, right_);
      leftOut = _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(m, h), 6), keep);
      rightOut = _mm256_and_si256(_mm256_srai_epi32(h, 6), keep);
    }
    __m256i frames01 = _mm256_unpacklo_epi32(leftOut, rightOut);  // frames 0, 1 | 4, 5
    __m256i frames23 = _mm256_unpackhi_epi32(leftOut, rightOut);  // frames 2, 3 | 6, 7
    auto* first = reinterpret_cast<__m256i*>(out);
    auto* second = reinterpret_cast<__m256i*>(out + 8);
    _mm256_storeu_si256(first, _mm256_add_epi32(_mm256_loadu_si256(first),
                                                _mm256_permute2x128_si256(frames01, frames23, 0x20)));
    _mm256_storeu_si256(second, _mm256_add_epi32(_mm256_loadu_si256(second),
                                                 _mm256_permute2x128_si256(frames01, frames23, 0x31)));
    atA_ = _mm256_add_epi64(atA_, atStep_);
    atB_ = _mm256_add_epi64(atB_, atStep_);
    at_ += 8 * step_;
  }

 private:
  static long long At(uint64_t v) { return static_cast<long long>(v); }

  const int8_t* wave_;
  const int32_t* listed_;
  uint64_t step_, at_;
  __m256i volume_, right_, level_, levelStep_, amplitude_, atA_, atB_, atStep_;
};

// Whole blocks, then the last frames as a block whose other lanes add
// nothing (where their reads stay inside the pool).
template <Amplitude Source, bool Window>
__attribute__((target("avx2"))) int MixBlocksAvx2(MpStereo16Run& r, const int32_t* listed, int32_t* out,
                                                  int frames) {
  const int blocks = frames / 8, rest = r.tail ? frames % 8 : 0;
  BlockMixer<Source, Window> mixer(r, listed);
  const __m256i all = _mm256_set1_epi32(-1);
  for (int b = 0; b < blocks; ++b) mixer.Mix(out + 16 * b, all);
  if (rest > 0) {
    // The mix buffer may end with these frames: their lanes are mixed into
    // a copy.
    alignas(32) int32_t last[16] = {};
    std::memcpy(last, out + 16 * blocks, sizeof(int32_t) * 2 * static_cast<size_t>(rest));
    mixer.Mix(last, _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    std::memcpy(out + 16 * blocks, last, sizeof(int32_t) * 2 * static_cast<size_t>(rest));
  }
  const int mixed = 8 * blocks + rest;
  r.at += uint64_t{static_cast<uint32_t>(mixed)} * r.step;
  r.level = static_cast<int32_t>(static_cast<uint32_t>(r.level) +
                                 static_cast<uint32_t>(r.rate) * static_cast<uint32_t>(mixed));
  return mixed;
}

template <Amplitude Source>
int MixBlocksAvx2(MpStereo16Run& r, const int32_t* listed, int32_t* out, int frames) {
  return r.window ? MixBlocksAvx2<Source, true>(r, listed, out, frames)
                  : MixBlocksAvx2<Source, false>(r, listed, out, frames);
}

#endif

}  // namespace

bool Stereo16RunFits(MpStereo16Run& run, uint32_t length, uint64_t poolBytes) {
  constexpr uint64_t kWindowStep = uint64_t{4} << 32;
  run.window = run.step <= kWindowStep && uint64_t{length} + 15 <= poolBytes;
  // A last, partial block reads its windows up to four steps past the run.
  run.tail = !run.window || uint64_t{length} + 32 <= poolBytes;
  return run.volume >= 0 && run.volume <= 127 && run.right >= 0 && run.right <= 128 &&
         length <= INT32_MAX - 3 && uint64_t{length} + 3 <= poolBytes;
}

int MixStereo16Blocks(MpStereo16Run& run, int32_t* out, int frames) {
#if RUK_MIDI_AVX2
  if (vectorMixing.load(std::memory_order_relaxed)) {
    return run.rate == 0 ? MixBlocksAvx2<Amplitude::kFixed>(run, nullptr, out, frames)
                         : MixBlocksAvx2<Amplitude::kRamp>(run, nullptr, out, frames);
  }
#endif
  return 0;
}

int MixStereo16Listed(MpStereo16Run& run, const int32_t* amplitude, int32_t* out, int frames) {
#if RUK_MIDI_AVX2
  if (vectorMixing.load(std::memory_order_relaxed))
    return MixBlocksAvx2<Amplitude::kListed>(run, amplitude, out, frames);
#endif
  return 0;
}

int MixOneShotStereo16Blocks(MpStereo16Run& run, int32_t* out, int frames) {
#if RUK_MIDI_AVX2
  if (vectorMixing.load(std::memory_order_relaxed))
    return MixBlocksAvx2<Amplitude::kOneShot>(run, nullptr, out, frames);
#endif
  return 0;
}

void SetVectorMixing(bool on) { vectorMixing = on && ProcessorHasAvx2(); }
bool VectorMixing() { return vectorMixing.load(); }

}  // namespace ruk::midi
