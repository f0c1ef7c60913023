// Voice arithmetic: envelope stages, tremolo, 32.32 sample stepping and the
// four looped and four one-shot mixing routines.
#include "mp_voice.h"

#include <algorithm>
#include <cstdint>

#include "mp_mix_vector.h"
#include "mp_wave_out.h"

namespace ruk::midi {
namespace {

enum Kind { kMono8 = 0, kStereo8 = 1, kMono16 = 2, kStereo16 = 3 };

int KindOf(int bits, int channels) { return (bits == 16 ? 2 : 0) + (channels == 2 ? 1 : 0); }

// Mix values wrap instead of overflowing: absurd bank values stay defined.
inline void Accumulate(int32_t& into, int64_t value) {
  into = static_cast<int32_t>(static_cast<uint32_t>(into) + static_cast<uint32_t>(value));
}

inline int32_t Scale(int32_t value, int shift) {  // (value x 2) or arithmetic halving
  return shift > 0 ? static_cast<int32_t>(static_cast<uint32_t>(value) << 1) : value >> 1;
}

}  // namespace

MpSoundSource::~MpSoundSource() {
  if (output != nullptr) output->DetachSource(this);
}

bool MpSoundSource::Attach(MpWaveOut* out) {
  output = out;
  if (!out->AttachSource(this, 1)) {
    status = kStatusBadFormat;
    return false;
  }
  return true;
}

// ---- Looped routines ------------------------------------------------------

namespace {

// How many of the next frames step the envelope without reaching its target
// and without leaving the 32-bit range: a run of them needs no stage test.
inline int64_t FramesBeforeCrossing(int32_t level, int32_t rate, int32_t target) {
  if (rate > 0) return target > level ? (int64_t{target} - level - 1) / rate : 0;
  if (rate < 0) return level >= target ? (int64_t{level} - target) / -int64_t{rate} : 0;
  return INT64_MAX;
}

// How many of the positions at, at + step, at + 2 step ... lie below `end`
// (32.32 values; none of them wraps).
inline int64_t StepsBelow(uint64_t at, uint64_t end, uint64_t step) {
  if (at >= end) return 0;
  if (step == 0) return INT64_MAX;
  uint64_t gap = end - at;
  uint64_t n = gap / step + (gap % step != 0 ? 1 : 0);
  return n > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(n);
}

}  // namespace

template <int K>
struct LoopedMixer {
  static constexpr int kS1 = K == kStereo16 ? 21 : K == kMono16 ? 22 : 23;
  static constexpr int kS2 = kS1 + 3;
  static constexpr int kChannels = K == kStereo8 || K == kStereo16 ? 2 : 1;

  // What stays fixed for a slice.
  struct Fixed {
    const int8_t* wave;
    const int32_t* sine;
    uint32_t length, loopStart;
    uint64_t end;  // the loop end as a 32.32 position
    int lfoShift;
    int64_t right, volume;
    uint64_t step;
    uint32_t lfoPhaseStep, lfoDepthStep;
    int32_t depthTarget;
    bool vector;  // runs without tremolo may use the vector loop
    MpStereo16Run run;  // its fixed part
  };

  // The voice's state lives in locals for the slice: the mix buffer is
  // written every frame, and through memory the compiler would have to
  // reload every field after each write.
  struct State {
    int32_t level, envRate, target, lfoCounter, lfoDepthNow;
    uint64_t at;  // position and fraction as one 32.32 value: a step is one addition

    void Load(const MpVoice& v) {
      level = v.level;
      envRate = v.envRate;
      target = v.target;
      lfoCounter = v.lfoCounter;
      lfoDepthNow = v.lfoDepthNow;
      at = uint64_t{v.position} << 32 | v.fraction;
    }
    void Store(MpVoice& v) const {
      v.level = level;
      v.envRate = envRate;
      v.target = target;
      v.lfoCounter = lfoCounter;
      v.lfoDepthNow = lfoDepthNow;
      v.fraction = static_cast<uint32_t>(at);
      v.position = static_cast<uint32_t>(at >> 32);
    }
  };

  static void Run(MpVoice& v, int32_t* out, int frames) {
    if (v.stopRequest) v.active = 0;
    if (!v.active) return;
    // Without depth the tremolo adds nothing and its depth never grows, so
    // the test is made once per slice; only the counter moves.
    if (v.lfoDepthNow != 0 || v.depthTarget > 0) RunWith<true>(v, out, frames);
    else RunWith<false>(v, out, frames);
  }

  // The slice is mixed in runs of frames that cross no envelope stage, no
  // loop end and no start of the tremolo, so the frames of a run need no
  // tests; the frame whose envelope step ends a stage is stepped on its own.
  template <bool Tremolo>
  static void RunWith(MpVoice& v, int32_t* out, int frames) {
    Fixed f{v.pool_ + v.instrument.waveform,
            SineTable(),
            static_cast<uint32_t>(v.instrument.length),
            static_cast<uint32_t>(v.instrument.loopStart),
            uint64_t{static_cast<uint32_t>(v.instrument.length)} << 32,
            24 - v.instrument.lfoRate,
            128 - v.pan,
            v.volume,
            v.step,
            v.lfoPhaseStep,
            static_cast<uint32_t>(v.instrument.lfoDepthStep),
            v.depthTarget,
            false,
            {}};
    if constexpr (K == kStereo16) {
      const auto place = static_cast<uint32_t>(v.instrument.waveform);
      f.run = {f.wave, 0, f.step, 0, 0, static_cast<int32_t>(f.volume), static_cast<int32_t>(f.right), false, false};
      f.vector = VectorMixing() && place < v.poolBytes_ && Stereo16RunFits(f.run, f.length, v.poolBytes_ - place);
    }
    State s;
    s.Load(v);
    for (int i = 0; i < frames;) {
      // Frames up to the one whose step reaches the loop end: the wrap is
      // tested once, after the run.
      int64_t n = std::min<int64_t>(frames - i, std::max<int64_t>(1, StepsBelow(s.at, f.end, f.step)));
      // The tremolo sounds once the counter, stepped first in each frame,
      // is not negative (after the delay, until it wraps).
      const bool tremoloNow = Tremolo && static_cast<int32_t>(static_cast<uint32_t>(s.lfoCounter) + 1) >= 0;
      if constexpr (Tremolo) {
        n = std::min<int64_t>(n, tremoloNow ? int64_t{INT32_MAX} - s.lfoCounter
                                            : int64_t{~static_cast<uint32_t>(s.lfoCounter)});
      }
      int32_t rate = s.envRate;
      if (const int64_t steady = FramesBeforeCrossing(s.level, s.envRate, s.target); steady > 0) {
        n = std::min(n, steady);
      } else {
        if (StepEnvelopeAcross(v, s)) return;
        n = 1;
        rate = 0;  // this frame's step is done
      }
      if (tremoloNow) MixRun<true>(f, s, out + kChannels * i, static_cast<int>(n), rate);
      else MixRun<false>(f, s, out + kChannels * i, static_cast<int>(n), rate);
      i += static_cast<int>(n);
      if (s.at >= f.end && WrapOrEnd(v, f, s)) return;
    }
    s.Store(v);
  }

  // One envelope step that may end the stage or leave the 32-bit range.
  // True when the voice ended.
  static bool StepEnvelopeAcross(MpVoice& v, State& s) {
    s.level = static_cast<int32_t>(static_cast<uint32_t>(s.level) + static_cast<uint32_t>(s.envRate));
    int64_t d = int64_t{s.level} - s.target;
    if ((d >= 0) != (s.envRate >= 0)) return false;
    s.Store(v);
    if (v.NextStage()) return true;
    s.level = v.level;
    s.envRate = v.envRate;
    s.target = v.target;
    return false;
  }

  // After a run that reached the loop end. True when the voice ended.
  static bool WrapOrEnd(MpVoice& v, const Fixed& f, State& s) {
    if (f.loopStart >= f.length) {
      s.Store(v);
      v.EndVoice();
      return true;
    }
    // One wrap normally; the remainder keeps a step longer than the loop
    // inside the waveform too.
    const uint32_t past = static_cast<uint32_t>(s.at >> 32) - f.length;
    s.at = uint64_t{f.loopStart + past % (f.length - f.loopStart)} << 32 | static_cast<uint32_t>(s.at);
    return false;
  }

  // `n` frames without tests: the envelope moves by `rate` a frame without
  // reaching its target and the position stays inside the waveform.
  template <bool Tremolo>
  static void MixRun(const Fixed& f, State& s, int32_t* out, int n, int32_t rate) {
    int first = 0;
    if constexpr (K == kStereo16) {
      if (f.vector) {
        if constexpr (Tremolo) {
          MixTremoloRunInBlocks(f, s, out, n, rate);
          return;
        }
        first = MixRunInBlocks(f, s, out, n, rate);
      }
    }
    MixFrames<Tremolo>(f, s, out, first, n, rate);
  }

  // Frames `from` to `to` of a run, one by one.
  template <bool Tremolo>
  static void MixFrames(const Fixed& f, State& s, int32_t* out, int from, int to, int32_t rate) {
    int32_t level = s.level;
    uint64_t at = s.at;
    int32_t lfoCounter = s.lfoCounter, lfoDepthNow = s.lfoDepthNow;
    for (int i = from; i < to; ++i, at += f.step)
      MixFrame(f, at, StepAmplitude<Tremolo>(f, level, rate, lfoCounter, lfoDepthNow), out + kChannels * i);
    s.level = level;
    s.at = at;
    s.lfoDepthNow = lfoDepthNow;
    // Without the tremolo the counter only counts (wrapping, as it would
    // frame by frame).
    s.lfoCounter = Tremolo ? lfoCounter : CountFrames(lfoCounter, to - from);
  }

  // A run in the vector loop; returns how many of its frames it mixed.
  static int MixRunInBlocks(const Fixed& f, State& s, int32_t* out, int n, int32_t rate) {
    MpStereo16Run run = f.run;
    run.at = s.at;
    run.level = s.level;
    run.rate = rate;
    const int mixed = MixStereo16Blocks(run, out, n);
    s.at = run.at;
    s.level = run.level;
    s.lfoCounter = CountFrames(s.lfoCounter, mixed);
    return mixed;
  }

  static int32_t CountFrames(int32_t counter, int frames) {
    return static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(frames));
  }

  // The tremolo (its table and its depth ramp) is stepped frame by frame
  // into a list of amplitudes, which the vector loop mixes.
  static void MixTremoloRunInBlocks(const Fixed& f, State& s, int32_t* out, int n, int32_t rate) {
    constexpr int kChunk = 64;
    alignas(32) int32_t amplitude[kChunk] = {};
    int32_t level = s.level, lfoCounter = s.lfoCounter, lfoDepthNow = s.lfoDepthNow;
    for (int done = 0; done < n;) {
      const int count = std::min(kChunk, n - done);
      for (int i = 0; i < count; ++i)
        amplitude[i] = static_cast<int32_t>(StepAmplitude<true>(f, level, rate, lfoCounter, lfoDepthNow));
      MpStereo16Run run = f.run;
      run.at = s.at;
      const int mixed = MixStereo16Listed(run, amplitude, out + kChannels * done, count);
      uint64_t at = run.at;
      for (int i = mixed; i < count; ++i, at += f.step) MixFrame(f, at, amplitude[i], out + kChannels * (done + i));
      s.at = at;
      done += count;
    }
    s.level = level;
    s.lfoCounter = lfoCounter;
    s.lfoDepthNow = lfoDepthNow;
  }

  // One frame's envelope (and tremolo) step; returns its amplitude.
  template <bool Tremolo>
  static int64_t StepAmplitude(const Fixed& f, int32_t& level, int32_t rate, int32_t& lfoCounter,
                               int32_t& lfoDepthNow) {
    level += rate;
    int64_t a = (int64_t{level} * f.volume) >> kS1;
    if constexpr (Tremolo) {
      ++lfoCounter;
      if (lfoDepthNow < f.depthTarget)
        lfoDepthNow = static_cast<int32_t>(static_cast<uint32_t>(lfoDepthNow) + f.lfoDepthStep);
      uint32_t phase = f.lfoPhaseStep * static_cast<uint32_t>(lfoCounter);
      a += (int64_t{f.sine[(phase >> f.lfoShift) & 255]} * lfoDepthNow) >> kS2;
    }
    return a;
  }

  static void MixFrame(const Fixed& f, uint64_t at, int64_t a, int32_t* out) {
    const uint32_t position = static_cast<uint32_t>(at >> 32);
    int64_t x = f.wave[position];
    if constexpr (K == kMono8) {
      Accumulate(out[0], (a * x) >> 7);
    } else if constexpr (K == kStereo8) {
      int64_t g = (a * x) >> 6;
      int64_t h = (g * f.right) >> 7;
      Accumulate(out[0], g - h);
      Accumulate(out[1], h);
    } else if constexpr (K == kMono16) {
      Accumulate(out[0], a * x);
    } else {
      // The sample after the last is the spare byte. An empty waveform plays
      // one frame at position 0 (its spare byte, with no fraction yet): the
      // byte after it may lie past the pool, so that frame reads none.
      int64_t x1 = f.wave[position < f.length ? position + 1 : position];
      int64_t xi = ((x1 - x) * static_cast<int64_t>((at >> 16) & 0xFFFF) + x * 65536) >> 10;
      int64_t m = xi * a;
      int64_t h = (m * f.right) >> 7;
      Accumulate(out[0], (m - h) >> 6);
      Accumulate(out[1], h >> 6);
    }
  }

  static void Thunk(MpSoundSource* s, int32_t* out, int frames) {
    Run(*static_cast<MpVoice*>(s), out, frames);
  }
};

// ---- One-shot routines ----------------------------------------------------

template <int K>
struct OneShotMixer {
  static void Run(MpVoice& v, int32_t* out, int frames) {
    int64_t vol = v.volume + v.volume / 2;
    if (vol > 127) vol = 127;
    const uint32_t end = static_cast<uint32_t>(v.instrument.period);
    const int8_t* wave = v.pool_ + v.instrument.waveform;
    const int64_t right = 128 - v.pan;
    // Position and its 16-bit fraction (kept in the top half of `fraction`)
    // as one 32.32 value, and the 16.16 step the same way: a step is one
    // addition, with the fraction's carry as before. In locals for the
    // slice, as in the looped routines.
    const auto step16 = static_cast<uint32_t>(v.stage);
    const uint64_t step = uint64_t{step16 >> 16} << 32 | uint64_t{step16 & 0xFFFF} << 16;
    uint64_t at = uint64_t{v.position} << 32 | v.fraction;
    // The frames before the position reaches the end need no test.
    const int playing = static_cast<int>(std::min<int64_t>(frames, StepsBelow(at, uint64_t{end} << 32, step)));
    int first = 0;
    if constexpr (K == kStereo16) {
      const auto place = static_cast<uint32_t>(v.instrument.waveform);
      MpStereo16Run run{wave, at, step, 0, 0, static_cast<int32_t>(vol), static_cast<int32_t>(right), false, false};
      if (VectorMixing() && place < v.poolBytes_ && Stereo16RunFits(run, end, v.poolBytes_ - place)) {
        first = MixOneShotStereo16Blocks(run, out, playing);
        at = run.at;
      }
    }
    for (int i = first; i < playing; ++i, at += step) {
      int64_t x = wave[static_cast<uint32_t>(at >> 32)];
      if constexpr (K == kMono8) {
        Accumulate(out[i], (x * vol) >> 7);
      } else if constexpr (K == kStereo8) {
        int64_t e = (x * vol) >> 7;
        int64_t f = (e * right) >> 7;
        Accumulate(out[2 * i], e - f);
        Accumulate(out[2 * i + 1], f);
      } else if constexpr (K == kMono16) {
        Accumulate(out[i], 2 * x * vol);
      } else {
        int64_t e = 2 * x * vol;
        int64_t f = (e * right) >> 7;
        Accumulate(out[2 * i], e - f);
        Accumulate(out[2 * i + 1], f);
      }
    }
    v.position = static_cast<uint32_t>(at >> 32);
    v.fraction = static_cast<uint32_t>(at);
    if (playing < frames) v.active = 0;
  }

  static void Thunk(MpSoundSource* s, int32_t* out, int frames) {
    Run(*static_cast<MpVoice*>(s), out, frames);
  }
};

namespace {
constexpr MpSoundSource::MixRoutine kLooped[4] = {LoopedMixer<0>::Thunk, LoopedMixer<1>::Thunk,
                                                  LoopedMixer<2>::Thunk, LoopedMixer<3>::Thunk};
constexpr MpSoundSource::MixRoutine kOneShot[4] = {OneShotMixer<0>::Thunk, OneShotMixer<1>::Thunk,
                                                   OneShotMixer<2>::Thunk, OneShotMixer<3>::Thunk};
}  // namespace

// ---- MpVoice --------------------------------------------------------------

MpVoice::MpVoice() { mixRoutine = kLooped[0]; }

MpVoice::~MpVoice() {
  Kill();
  if (output != nullptr) output->DetachSource(this);
  output = nullptr;
}

void MpVoice::MixMono8(int32_t* mix, int frames) { LoopedMixer<kMono8>::Run(*this, mix, frames); }
void MpVoice::MixStereo8(int32_t* mix, int frames) { LoopedMixer<kStereo8>::Run(*this, mix, frames); }
void MpVoice::MixMono16(int32_t* mix, int frames) { LoopedMixer<kMono16>::Run(*this, mix, frames); }
void MpVoice::MixStereo16(int32_t* mix, int frames) { LoopedMixer<kStereo16>::Run(*this, mix, frames); }

bool MpVoice::Attach(MpWaveOut* out) {
  output = out;
  active = 0;
  fraction = 0;
  position = 0;
  instrument.period = 0;
  instrument.waveform = 0;
  volume = 127;
  if (!out->AttachSource(this, 1)) {
    status = kStatusBadFormat;
    return false;
  }
  lfoPhaseStep = (1u << 24) / static_cast<uint32_t>(rate);
  mixRoutine = kLooped[KindOf(bits, out->Channels())];
  return true;
}

void MpVoice::ChooseMixRoutine() {
  int kind = KindOf(bits, output->Channels());
  mixRoutine = instrument.oneShot != 0 ? kOneShot[kind] : kLooped[kind];
}

bool MpVoice::Sounding() const {
  if (instrument.oneShot != 0) return position < static_cast<uint32_t>(instrument.period);
  return active != 0;
}

void MpVoice::SetInstrument(const MpInstrument& source) {
  StopSource();
  uint8_t wasActive = active;
  active = 0;
  instrument = source;
  // Records are authored for 22050 frames per second.
  int shift = rate == 11025 ? 1 : rate == 44100 ? -1 : 0;
  if (shift != 0) {
    MpInstrument& r = instrument;
    if (r.oneShot != 0) {
      r.lfoDepth = Scale(r.lfoDepth, shift);
      r.lfoDepthStep = Scale(r.lfoDepthStep, shift);
    } else {
      for (int32_t* field : {&r.attackRate, &r.decay1Rate, &r.decay3Rate, &r.releaseRate, &r.lfoDepthStep})
        *field = Scale(*field, shift);
      r.lfoDelay = Scale(r.lfoDelay, -shift);
    }
  }
  if (output != nullptr) ChooseMixRoutine();
  active = wasActive;
  StartSource(-1);
}

uint64_t MpVoice::StepFor(int32_t f) const {
  return (static_cast<uint64_t>(static_cast<uint32_t>(instrument.period)) * static_cast<uint32_t>(f) << 25) /
         static_cast<uint32_t>(rate);
}

bool MpVoice::NoteOn(int32_t f) {
  Kill();
  if (f == 0) return false;
  if (volume == 0) return true;
  fraction = 0;
  position = 0;
  if (instrument.oneShot != 0) {
    stage = instrument.lfoDepthStep;
  } else {
    step = StepFor(f);
    envRate = instrument.attackRate;
    target = instrument.attackLevel;
    level = 0;
    stage = 0;
    lfoCounter = -instrument.lfoDelay;
    lfoDepthNow = 0;
    int64_t depth = int64_t{instrument.lfoDepth} + modDepth;
    depthTarget = static_cast<int32_t>(depth < 0 ? 0 : depth > 0x1F0000 ? 0x1F0000 : depth);
  }
  active = 1;
  noteOn = 1;
  return true;
}

bool MpVoice::SetPitch(int32_t f) {
  if (f == 0) return false;
  if (instrument.oneShot == 0) step = StepFor(f);
  return true;
}

void MpVoice::Release() {
  noteOn = 0;
  if (instrument.oneShot != 0) {
    stage = instrument.lfoDepth;
  } else {
    target = 0;
    envRate = -instrument.releaseRate;
    stage = 4;
  }
}

void MpVoice::Kill() {
  active = 0;
  noteOn = 0;
  target = 0;
  envRate = -instrument.releaseRate;
}

void MpVoice::SetSustain(bool on) {
  sustain = on ? 1 : 0;
  if (on) {
    if (stage > 0) envRate = 0;
    return;
  }
  switch (stage) {
    case 1: envRate = -instrument.decay1Rate; break;
    case 2: envRate = -instrument.decay2Rate; break;
    case 3: envRate = -instrument.decay3Rate; break;
    default: envRate = -instrument.releaseRate; break;
  }
}

void MpVoice::EndVoice() {
  stage = 0;
  envRate = 0;
  target = static_cast<int32_t>(0x80000000u);
  active = 0;
}

bool MpVoice::NextStage() {
  level = target;
  switch (stage) {
    case 0:
      stage = 1;
      envRate = sustain ? -1 : -instrument.decay1Rate;
      target = instrument.decay1Level;
      return false;
    case 1:
      stage = 2;
      envRate = -instrument.decay2Rate;
      target = instrument.decay2Level;
      return false;
    case 2:
      stage = 3;
      envRate = -instrument.decay3Rate;
      target = 0;
      return false;
    default:
      EndVoice();
      return true;
  }
}

}  // namespace ruk::midi
