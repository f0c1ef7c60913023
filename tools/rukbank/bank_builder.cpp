#include "tools/rukbank/bank_builder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "tools/rukbank/resample.h"
#include "tools/rukbank/sf2_zones.h"

namespace ruk::rukbank {
namespace {

constexpr double kUnityLevel = 8388608.0;  // 2^23: a waveform at its stored amplitude
constexpr int32_t kMaxTremoloDepth = 0x1F0000;
constexpr int32_t kDepthStep = 0x3F0000 / (kBankRate / 5);  // full modulation depth in 0.2 s
constexpr double kTypicalVoiceVolume = 24;  // a velocity-127 note at the channel defaults
constexpr int kMinLoopSamples = 64;
constexpr int kSilentWave = 0;
constexpr uint32_t kMinSampleRate = 400;      // rates a sample may have; others are left out
constexpr uint32_t kMaxSampleRate = 192000;
constexpr size_t kMaxLoopedSamples = 1 << 22;  // a longer looped waveform plays once instead

double Seconds(int32_t timecents) { return timecents <= -12000 ? 0 : std::pow(2.0, timecents / 1200.0); }
double DbGain(double db) { return std::pow(10.0, -db / 20.0); }
double NoteHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Rates are even (the loader clears the low bit); a wanted fall is at least 2
// per frame so it never turns into a hold.
int32_t FallRate(double from, double to, double seconds) {
  if (from <= to) return 0;
  double frames = std::max(1.0, seconds * kBankRate);
  double rate = std::min((from - to) / frames, kUnityLevel);
  return std::max<int32_t>(2, static_cast<int32_t>(std::lround(rate)) & ~1);
}

// The part of the sample data a zone plays, with its loop if it has one.
struct Region {
  uint32_t start = 0, end = 0;          // absolute, start < end
  uint32_t loopStart = 0, loopEnd = 0;  // relative to start; valid when looped
  bool looped = false;
};

bool ZoneRegion(const Sf2File& f, const Sf2Zone& z, Region& r) {
  const Sf2Sample& s = f.sampleHeaders[z.sample];
  const int64_t size = static_cast<int64_t>(f.samples.size());
  auto at = [&](uint32_t base, int fine, int coarse) {
    return static_cast<int64_t>(base) + z.gen[fine] + 32768LL * z.gen[coarse];
  };
  int64_t start = std::clamp<int64_t>(at(s.start, kGenStartAddrsOffset, kGenStartAddrsCoarseOffset), 0, size);
  int64_t end = std::clamp<int64_t>(at(s.end, kGenEndAddrsOffset, kGenEndAddrsCoarseOffset), start, size);
  if (end - start < 1 || s.sampleRate < kMinSampleRate || s.sampleRate > kMaxSampleRate) return false;
  int64_t ls = at(s.loopStart, kGenStartloopAddrsOffset, kGenStartloopAddrsCoarseOffset);
  int64_t le = at(s.loopEnd, kGenEndloopAddrsOffset, kGenEndloopAddrsCoarseOffset);
  r.start = static_cast<uint32_t>(start);
  r.end = static_cast<uint32_t>(end);
  r.looped = (z.gen[kGenSampleModes] & 1) != 0 && ls >= start && ls < le && le <= end;
  if (r.looped) {
    r.loopStart = static_cast<uint32_t>(ls - start);
    r.loopEnd = static_cast<uint32_t>(le - start);
  }
  return true;
}

// Input sample i of a region; a looped region continues with its loop
// after the loop end, an unlooped one with silence.
struct RegionInput {
  const int16_t* data;
  Region r;
  double operator()(long i) const {
    if (i < 0) return 0;
    long n = static_cast<long>(r.end - r.start);
    if (r.looped && i >= static_cast<long>(r.loopEnd)) {
      long len = static_cast<long>(r.loopEnd - r.loopStart);
      i = static_cast<long>(r.loopStart) + (i - static_cast<long>(r.loopEnd)) % len;
    }
    return i < n ? data[i] : 0;
  }
};

// Zones' sound level before the bank-wide normalisation: sample peak and
// initial attenuation, 1.0 for a full-scale sample without attenuation.
// Attenuation counts 0.4 dB per unit rather than the nominal 1 dB, as the
// usual SoundFont players do; fonts are voiced for that scale.
double ZoneGain(const Sf2Zone& z, double peak) {
  double atten = std::clamp(z.gen[kGenInitialAttenuation], 0, 1440) * 0.04;
  return peak / 32768.0 * DbGain(atten);
}

// A waveform before quantisation; melodic ones are stretched to full scale
// (their records carry the loudness), drums keep the bank-wide scale.
struct PendingWave {
  std::vector<double> samples;
  double peak = 0;
  bool fullScale = true;
  double gain = 0;  // ZoneGain, used for drums
};

struct MelodicSource {
  int program = -1;  // -1: silent
  Sf2Zone zone;
  int wave = kSilentWave;
  double gain = 0;
  int32_t period = 1, length = 2, loopStart = 0;
};

class Builder {
 public:
  Builder(const Sf2File& f, const BuildOptions& o, BuildReport& r) : font_(f), options_(o), report_(r) {
    waves_.push_back({{0.0, 0.0}, 0, true, 0});  // waveform 0: silence, for missing sounds
  }

  MpfBank Build() {
    MpfBank bank;
    std::array<MelodicSource, 128> melodic;
    for (int p = 0; p < 128; ++p) melodic[p] = ConvertProgram(p);
    BuildDrums(bank);
    // The loudest program plays at unity level and the others keep their
    // loudness relative to it; drums keep the same scale unless the
    // loudest drum would not fit in 8 bits, then all drums step down.
    double loudest = 0, loudestDrum = 0;
    for (const MelodicSource& m : melodic) loudest = std::max(loudest, m.gain);
    for (const PendingWave& w : waves_)
      if (!w.fullScale) loudestDrum = std::max(loudestDrum, w.gain);
    const double norm = loudest > 0 ? 1.0 / loudest : 1.0;
    const double drumNorm = loudestDrum > 0 ? std::min(norm, 1.0 / loudestDrum) : norm;
    for (int p = 0; p < 128; ++p) bank.melodic[p] = MelodicRecord(PickSource(melodic, p), norm);
    for (const PendingWave& w : waves_) bank.waveforms.push_back(Quantise(w, drumNorm));
    return bank;
  }

 private:
  // The program's own preset in bank 0, or any other melodic bank.
  int PresetFor(int program) const {
    int preset = FindPreset(font_, 0, program);
    for (size_t i = 0; preset < 0 && i + 1 < font_.presets.size(); ++i)
      if (font_.presets[i].bank != 128 && font_.presets[i].program == program) preset = static_cast<int>(i);
    return preset;
  }

  MelodicSource ConvertProgram(int program) {
    MelodicSource m;
    int preset = PresetFor(program);
    if (preset < 0) return m;
    if (!BestZone(font_, static_cast<size_t>(preset), 60, true, m.zone)) {
      report_.notes.push_back("program " + std::to_string(program) + ": its preset has no usable zone");
      return m;
    }
    Region region;
    if (!ZoneRegion(font_, m.zone, region)) {
      report_.notes.push_back("program " + std::to_string(program) + ": its sample is empty");
      return m;
    }
    MakeMelodicWave(m, region);
    m.program = program;
    ++report_.programsFromFont;
    return m;
  }

  // The program's own sound, else the first converted program of its
  // family of eight, else the first converted program at all.
  const MelodicSource& PickSource(const std::array<MelodicSource, 128>& all, int program) {
    if (all[program].program >= 0) return all[program];
    int family = program & ~7;
    for (int p = family; p < family + 8; ++p)
      if (all[p].program >= 0) return Borrow(all[p], program);
    for (const MelodicSource& m : all)
      if (m.program >= 0) return Borrow(m, program);
    return all[program];
  }

  const MelodicSource& Borrow(const MelodicSource& from, int program) {
    report_.notes.push_back("program " + std::to_string(program) + ": no preset, plays program " +
                            std::to_string(from.program));
    return from;
  }

  // Frequency at which the sample sounds when played at its own rate.
  double RootHz(const Sf2Zone& z) const {
    const Sf2Sample& s = font_.sampleHeaders[z.sample];
    int root = z.gen[kGenOverridingRootKey] >= 0 && z.gen[kGenOverridingRootKey] <= 127
                   ? z.gen[kGenOverridingRootKey]
                   : (s.originalPitch <= 127 ? s.originalPitch : 60);
    double cents = z.gen[kGenCoarseTune] * 100.0 + z.gen[kGenFineTune] + s.pitchCorrection;
    // Kept within the MIDI keys, so the resampling ratio stays bounded.
    return NoteHz(std::clamp(root - cents / 100.0, 0.0, 127.0));
  }

  // Resamples so that one cycle at the root is a whole number of samples
  // (the record's period); the loop is stretched to a whole number of
  // samples too, and repeated when short, so it joins without a click.
  void MakeMelodicWave(MelodicSource& m, Region region) {
    const Sf2Sample& s = font_.sampleHeaders[m.zone.sample];
    double rootHz = RootHz(m.zone);
    double wanted = std::min<double>(s.sampleRate, options_.maxWaveRate);
    int32_t period = std::clamp<int32_t>(static_cast<int32_t>(std::lround(wanted / rootHz)), 1, 1 << 20);
    double ratio = period * rootHz / s.sampleRate;
    if (region.looped && (region.end - region.start) * ratio > kMaxLoopedSamples) region.looped = false;
    auto key = std::make_tuple(m.zone.sample, region.start, region.end, region.loopStart, region.loopEnd,
                               region.looped, period);
    if (auto it = melodicWaves_.find(key); it != melodicWaves_.end()) {
      const CachedWave& c = it->second;
      m.wave = c.wave;
      m.period = c.period;
      m.length = c.length;
      m.loopStart = c.loopStart;
      m.gain = ZoneGain(m.zone, c.peak);
      return;
    }
    Resampler resampler(ratio);
    RegionInput input{font_.samples.data() + region.start, region};
    PendingWave w;
    if (region.looped) {
      auto head = static_cast<size_t>(std::lround(region.loopStart * ratio));
      double loopIn = region.loopEnd - region.loopStart;
      auto loopOut = std::max<size_t>(1, static_cast<size_t>(std::lround(loopIn * ratio)));
      for (size_t j = 0; j < head; ++j) w.samples.push_back(resampler.ValueAt(j / ratio, input));
      for (size_t j = 0; j < loopOut; ++j)
        w.samples.push_back(resampler.ValueAt(region.loopStart + j * loopIn / loopOut, input));
      size_t repeats = (std::max<size_t>(2 * period, kMinLoopSamples) + loopOut - 1) / loopOut;
      for (size_t k = 1; k < repeats; ++k)
        w.samples.insert(w.samples.end(), w.samples.begin() + head, w.samples.begin() + head + loopOut);
      m.loopStart = static_cast<int32_t>(head);
    } else {
      double maxOut = options_.maxPlayOnceSeconds * period * rootHz;
      auto n = static_cast<size_t>(std::min(maxOut, std::round((region.end - region.start) * ratio)));
      n = std::max<size_t>(n, 1);
      for (size_t j = 0; j < n; ++j) w.samples.push_back(resampler.ValueAt(j / ratio, input));
      if (n < std::round((region.end - region.start) * ratio)) FadeOut(w.samples, period * rootHz);
      // The loader cuts a period longer than the waveform, which would change
      // the pitch: a very short sound is padded with silence instead.
      if (w.samples.size() < static_cast<size_t>(period)) w.samples.resize(period, 0.0);
      m.loopStart = static_cast<int32_t>(w.samples.size());  // plays once, then the voice ends
    }
    for (double v : w.samples) w.peak = std::max(w.peak, std::abs(v));
    m.period = period;
    m.length = static_cast<int32_t>(w.samples.size());
    m.gain = ZoneGain(m.zone, w.peak);
    m.wave = static_cast<int>(waves_.size());
    melodicWaves_.emplace(key, CachedWave{m.wave, m.period, m.length, m.loopStart, w.peak});
    waves_.push_back(std::move(w));
  }

  static void FadeOut(std::vector<double>& samples, double rate) {
    size_t fade = std::min(samples.size(), static_cast<size_t>(rate * 0.05) + 1);
    for (size_t i = 0; i < fade; ++i) samples[samples.size() - 1 - i] *= static_cast<double>(i) / fade;
  }

  MpfRecord MelodicRecord(const MelodicSource& m, double norm) const {
    MpfRecord r;
    r.waveform = m.wave;
    r.period = m.period;
    r.length = m.length;
    r.loopStart = m.loopStart;
    r.lfoDepthStep = kDepthStep;
    if (m.program < 0) return r;  // silent: level 0 on the silent waveform
    double peak = std::min(kUnityLevel, std::round(kUnityLevel * m.gain * norm));
    SetEnvelope(m.zone, peak, r);
    SetTremolo(m.zone, peak, r);
    return r;
  }

  // The volume envelope: a linear attack, then the SoundFont's decay (a fall
  // at constant dB per second) drawn as straight segments between points on
  // that curve. A sound that sustains holds at its sustain level in stage 3;
  // one whose sustain is silent falls to silence there. Delay and hold have
  // no stage of their own and are left out.
  static void SetEnvelope(const Sf2Zone& z, double peak, MpfRecord& r) {
    auto level = [&](double db) { return std::round(peak * DbGain(db)); };
    r.attackLevel = static_cast<int32_t>(peak);
    double attackFrames = std::max(1.0, Seconds(z.gen[kGenAttackVolEnv]) * kBankRate);
    r.attackRate = std::max<int32_t>(4, static_cast<int32_t>(std::lround(peak / attackFrames)) & ~1);
    double decay = Seconds(z.gen[kGenDecayVolEnv]);  // time for a 100 dB fall
    double sustainDb = std::clamp(z.gen[kGenSustainVolEnv], 0, 1440) / 10.0;
    if (sustainDb >= 40) {
      r.decay1Level = static_cast<int32_t>(level(6));
      r.decay2Level = static_cast<int32_t>(level(20));
      r.decay1Rate = FallRate(peak, r.decay1Level, decay * 0.06);
      r.decay2Rate = FallRate(r.decay1Level, r.decay2Level, decay * 0.14);
      r.decay3Rate = FallRate(r.decay2Level, 0, decay * 0.20);
    } else {
      r.decay1Level = static_cast<int32_t>(level(sustainDb / 2));
      r.decay2Level = static_cast<int32_t>(level(sustainDb));
      r.decay1Rate = FallRate(peak, r.decay1Level, decay * sustainDb / 200);
      r.decay2Rate = FallRate(r.decay1Level, r.decay2Level, decay * sustainDb / 200);
      r.decay3Rate = 0;  // hold until the key goes up
    }
    // A straight release is as long as the curve's first 40 dB.
    r.releaseRate = std::max(4, FallRate(peak, 0, Seconds(z.gen[kGenReleaseVolEnv]) * 0.4));
  }

  // Tremolo from the modulation LFO's volume depth; speed and delay from that
  // LFO when it has depth, else from the vibrato LFO, which the modulation
  // wheel brings in (the wheel's depth adds to the record's).
  static void SetTremolo(const Sf2Zone& z, double peak, MpfRecord& r) {
    int32_t depthCb = std::abs(z.gen[kGenModLfoToVolume]);
    bool modLfo = depthCb != 0;
    int32_t freqCents = z.gen[modLfo ? kGenFreqModLfo : kGenFreqVibLfo];
    int32_t delay = z.gen[modLfo ? kGenDelayModLfo : kGenDelayVibLfo];
    double hz = 8.176 * std::pow(2.0, std::clamp(freqCents, -16000, 4500) / 1200.0);
    r.lfoRate = std::clamp(static_cast<int32_t>(std::lround(std::log2(hz * 256))), 0, 12);
    r.lfoDelay = static_cast<int32_t>(std::lround(std::min(Seconds(delay), 20.0) * kBankRate));
    double swing = 1.0 - DbGain(std::min(depthCb, 960) / 10.0);
    double typicalA = peak * kTypicalVoiceVolume / kUnityLevel;
    r.lfoDepth = std::min<int32_t>(kMaxTremoloDepth, static_cast<int32_t>(std::lround(swing * typicalA * 67108864.0 / 127)));
  }

  void BuildDrums(MpfBank& bank) {
    MpfRecord silent;
    silent.oneShot = 1;
    silent.period = 0;  // ends before its first sample
    silent.length = 2;
    silent.waveform = kSilentWave;
    silent.lfoDepth = silent.lfoDepthStep = 65536;
    bank.drums.push_back(silent);
    std::vector<int> kits;  // preset indices, by program number
    for (int program = 0; program < 128; ++program)
      if (int preset = FindPreset(font_, 128, program); preset >= 0) kits.push_back(preset);
    if (kits.empty()) {
      report_.notes.push_back("no drum kit (bank 128): drum notes are silent");
      bank.drumMaps.push_back({});
      return;
    }
    report_.kits = static_cast<int>(kits.size());
    for (size_t k = 0; k < kits.size(); ++k) {
      bank.drumMaps.push_back(DrumMap(static_cast<size_t>(kits[k]), bank));
      bank.programToKit[font_.presets[kits[k]].program] = static_cast<uint32_t>(k);
    }
  }

  std::array<uint32_t, 128> DrumMap(size_t preset, MpfBank& bank) {
    std::array<uint32_t, 128> map{};
    for (int note = 0; note < 128; ++note) {
      Sf2Zone zone;
      Region region;
      if (!BestZone(font_, preset, note, false, zone) || !ZoneRegion(font_, zone, region)) continue;
      map[note] = DrumRecord(zone, region, note, bank);
      ++report_.mappedDrumNotes;
    }
    return map;
  }

  // One-shot records: the note's pitch becomes the playback step, and the
  // volume envelope is drawn into the waveform, which has no envelope when
  // it plays. Notes that share a sound share a record.
  uint32_t DrumRecord(const Sf2Zone& z, const Region& region, int note, MpfBank& bank) {
    const Sf2Sample& s = font_.sampleHeaders[z.sample];
    int key = z.gen[kGenKeynum] >= 0 && z.gen[kGenKeynum] <= 127 ? z.gen[kGenKeynum] : note;
    int root = z.gen[kGenOverridingRootKey] >= 0 && z.gen[kGenOverridingRootKey] <= 127
                   ? z.gen[kGenOverridingRootKey]
                   : (s.originalPitch <= 127 ? s.originalPitch : 60);
    double cents = (key - root) * static_cast<double>(z.gen[kGenScaleTuning]) + z.gen[kGenCoarseTune] * 100.0 +
                   z.gen[kGenFineTune] + s.pitchCorrection;
    double waveRate = std::min<double>(s.sampleRate, options_.maxWaveRate);
    double step = std::pow(2.0, std::clamp(cents, -4800.0, 4800.0) / 1200.0) * waveRate / kBankRate * 65536.0;
    int wave = DrumWave(z, region, waveRate);
    auto stepWord = std::clamp<int32_t>(static_cast<int32_t>(std::lround(step)), 1, 0x7FFFFFFF);
    auto key2 = std::make_pair(wave, stepWord);
    if (auto it = drumRecords_.find(key2); it != drumRecords_.end()) return it->second;
    MpfRecord r;
    r.oneShot = 1;
    r.waveform = wave;
    r.length = static_cast<int32_t>(waves_[wave].samples.size());
    r.period = r.length;           // plays to the end of the waveform
    r.lfoDepthStep = stepWord;     // step from note on
    r.lfoDepth = stepWord;         // and after note off: drums ignore the key going up
    bank.drums.push_back(r);
    auto index = static_cast<uint32_t>(bank.drums.size() - 1);
    drumRecords_.emplace(key2, index);
    return index;
  }

  int DrumWave(const Sf2Zone& z, const Region& region, double waveRate) {
    auto key = std::make_tuple(z.sample, region.start, region.end, region.loopStart, region.loopEnd, region.looped,
                               z.gen[kGenAttackVolEnv], z.gen[kGenHoldVolEnv], z.gen[kGenDecayVolEnv],
                               z.gen[kGenSustainVolEnv], z.gen[kGenInitialAttenuation]);
    if (auto it = drumWaves_.find(key); it != drumWaves_.end()) return it->second;
    const Sf2Sample& s = font_.sampleHeaders[z.sample];
    double ratio = waveRate / s.sampleRate;
    Resampler resampler(ratio);
    RegionInput input{font_.samples.data() + region.start, region};
    size_t cap = static_cast<size_t>(options_.maxDrumSeconds * waveRate);
    size_t natural = region.looped ? SIZE_MAX : static_cast<size_t>(std::round((region.end - region.start) * ratio));
    size_t n = std::max<size_t>(1, std::min(cap, natural));
    double attack = Seconds(z.gen[kGenAttackVolEnv]), hold = Seconds(z.gen[kGenHoldVolEnv]);
    double decay = std::max(1e-3, Seconds(z.gen[kGenDecayVolEnv]));
    double sustainDb = std::clamp(z.gen[kGenSustainVolEnv], 0, 1440) / 10.0;
    PendingWave w;
    w.fullScale = false;
    for (size_t j = 0; j < n; ++j) {
      double t = j / waveRate;
      double env = t < attack ? t / attack
                              : DbGain(std::min(sustainDb, std::max(0.0, t - attack - hold) * 100.0 / decay));
      w.samples.push_back(resampler.ValueAt(j / ratio, input) * env);
      if (env < DbGain(60) && t > attack + hold) break;  // nothing audible is left
    }
    if (w.samples.size() == cap && natural > cap) FadeOut(w.samples, waveRate);
    for (double v : w.samples) w.peak = std::max(w.peak, std::abs(v));
    w.gain = ZoneGain(z, w.peak);
    int index = static_cast<int>(waves_.size());
    waves_.push_back(std::move(w));
    drumWaves_.emplace(key, index);
    return index;
  }

  // Melodic waveforms fill the 8-bit range; drum waveforms keep their level
  // on the bank's drum scale.
  static std::vector<int8_t> Quantise(const PendingWave& w, double norm) {
    std::vector<int8_t> out(w.samples.size());
    double scale = 0;
    if (w.peak > 0) scale = w.fullScale ? 127.0 / w.peak : 127.0 * w.gain * norm / w.peak;
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<int8_t>(std::clamp(std::lround(w.samples[i] * scale), -127L, 127L));
    return out;
  }

  // A melodic waveform already made for the same sample, loop and period.
  struct CachedWave {
    int wave;
    int32_t period, length, loopStart;
    double peak;
  };

  const Sf2File& font_;
  const BuildOptions& options_;
  BuildReport& report_;
  std::vector<PendingWave> waves_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, int32_t>, CachedWave> melodicWaves_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, int32_t, int32_t, int32_t, int32_t,
                      int32_t>,
           int>
      drumWaves_;
  std::map<std::pair<int, int32_t>, uint32_t> drumRecords_;
};

}  // namespace

MpfBank BuildBank(const Sf2File& font, const BuildOptions& options, BuildReport& report) {
  report = BuildReport{};
  return Builder(font, options, report).Build();
}

}  // namespace ruk::rukbank
