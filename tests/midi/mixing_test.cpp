// The vector mixing loop against the frame-by-frame one: the same notes,
// envelopes, pans and positions must add exactly the same values to the
// mix, at the edges of its ranges too; and the mix's conversion to 16 bits.
#include <gtest/gtest.h>

#include <algorithm>

#include "midi_fixtures.h"
#include "mp_mix_vector.h"

namespace ruk::test::midi {
namespace {

struct MixCase {
  const char* name;
  MpInstrument instrument;
};

void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

// Waveform 0 is short and looped; waveform 1 is long; waveform 2 is the
// last in the pool, so wide reads near its end would leave the pool. The
// instrument under test plays every program; drums are one-shot samples.
BankLayout MixingBank(const MpInstrument& instrument) {
  BankLayout b;
  b.waves = {SineWave(64), NoiseWave(5000), SquareWave(40)};
  for (int p = 0; p < 128; ++p) {
    b.melodic[p] = instrument;
    b.melodic[p].waveform = p % 3;
    b.melodic[p].length = p % 3 == 0 ? 64 : p % 3 == 1 ? 5000 : 40;
    b.melodic[p].period = b.melodic[p].length;
    b.melodic[p].loopStart = p % 3 == 1 ? 1234 : p % 3 == 2 ? 39 : 0;
    b.melodic[p].id = p;
  }
  // One-shot drums on the same waveforms, with steps of about 0.5, 2.5 and
  // 5 samples at 44100 frames per second.
  b.drums = {OneShotInstrument(1, 5000), OneShotInstrument(2, 40), OneShotInstrument(0, 64)};
  b.drums[1].lfoDepthStep = b.drums[1].lfoDepth = 0x50000;
  b.drums[2].lfoDepthStep = b.drums[2].lfoDepth = 0xA0000;
  for (int i = 0; i < 3; ++i) b.drums[i].id = 128 + i;
  for (int n = 0; n < 128; ++n) b.maps[0][n] = n % 3;
  return b;
}

MpInstrument Envelope(int32_t attackRate, int32_t attackLevel, int32_t decay1Rate, int32_t decay1Level,
                      int32_t releaseRate) {
  MpInstrument r = LoopedInstrument(0, 64);
  r.attackRate = attackRate;
  r.attackLevel = attackLevel;
  r.decay1Rate = decay1Rate;
  r.decay1Level = decay1Level;
  r.decay2Rate = decay1Rate / 2;
  r.decay2Level = decay1Level / 2;
  r.decay3Rate = decay1Rate / 4;
  r.releaseRate = releaseRate;
  return r;
}

MpInstrument WithTremolo(MpInstrument r) {
  r.lfoDelay = 300;
  r.lfoDepth = 0x80000;
  r.lfoDepthStep = 0x400;
  r.lfoRate = 7;
  return r;
}

const MixCase kCases[] = {
    {"held", LoopedInstrument(0, 64)},
    {"slow ramps", Envelope(6, 1 << 24, 10, 1 << 22, 8)},
    {"the largest levels", Envelope(0x7FFFFF00, 0x7FFFFFFF, 0x100000, 0x7FFF0000, 0x10000000)},
    {"steps past the 32-bit range", Envelope(0x40000000, 0x7FFFFFF0, -0x40000000, 0x10000, 0x7FFFFFFE)},
    {"a decay that rises", Envelope(0x40000, 1 << 23, -0x2000, 1 << 20, 0x10000)},
    {"tremolo", WithTremolo(Envelope(0x8000, 1 << 24, 0x100, 1 << 23, 0x4000))},
};

class MidiMixing : public OutputFixture, public ::testing::WithParamInterface<MixCase> {
 protected:
  // Notes across the keyboard on three channels (short, long and last
  // waveforms) and drums, pans at both ends, volume changes, sustain and
  // releases, mixed in slices of several lengths.
  std::vector<int32_t> Render(bool vector) {
    SetVectorMixing(vector);
    Open(44100, 16, 2);
    auto synth = Synth(MixingBank(GetParam().instrument), 24);
    synth->SetMasterVolume(128);
    Feed(*synth, {0xC0, 0, 0xC1, 1, 0xC2, 2, 0xB0, 10, 1, 0xB1, 10, 127, 0xB2, 7, 127, 0xB9, 10, 30});
    std::vector<int32_t> all;
    const int slices[] = {176, 13, 1, 250, 8, 176, 7, 300};
    for (int step = 0; step < 96; ++step) {
      int channel = step % 3;
      int note = 12 + (step * 7) % 116;
      Feed(*synth, {0x90 | channel, note, 40 + step % 88});
      if (step % 2 == 0) Feed(*synth, {0x99, 30 + step % 9, 30 + step});
      if (step % 5 == 0) Feed(*synth, {0xB0 | channel, 7, (step * 13) % 128});
      if (step % 7 == 0) Feed(*synth, {0xB0 | channel, 64, step % 14 == 0 ? 127 : 0});
      if (step % 3 == 0) Feed(*synth, {0x80 | channel, 12 + ((step - 3) * 7) % 116, 0});
      if (step % 11 == 0) Feed(*synth, {0xE0 | channel, step % 128, (step * 5) % 128});
      if (step % 17 == 0) Feed(*synth, {0xB0 | channel, 1, (step * 3) % 128});
      int frames = slices[step % 8];
      std::vector<int32_t> mix(static_cast<size_t>(frames) * 2);
      for (int i = 0; i < synth->VoiceCount(); ++i) const_cast<MpVoice&>(synth->Voice(i)).Mix(mix.data(), frames);
      all.insert(all.end(), mix.begin(), mix.end());
    }
    SetVectorMixing(true);
    return all;
  }
};

TEST_P(MidiMixing, VectorLoopAddsWhatTheFrameLoopAdds) {
  SetVectorMixing(true);
  if (!VectorMixing()) GTEST_SKIP() << "this processor mixes frame by frame only";
  std::vector<int32_t> vector = Render(true);
  std::vector<int32_t> frames = Render(false);
  ASSERT_EQ(vector.size(), frames.size());
  size_t differ = 0;
  while (differ < frames.size() && vector[differ] == frames[differ]) ++differ;
  EXPECT_EQ(differ, frames.size()) << "first difference at value " << differ;
  EXPECT_NE(std::count(frames.begin(), frames.end(), 0), static_cast<long>(frames.size())) << "silent";
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiMixing, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace ruk::test::midi

namespace ruk::test::midi {
namespace {

using MidiOutput16 = ::testing::Test;

// A source that adds a fixed ramp of values far past the 16-bit range.
class RampSource : public MpSoundSource {
 public:
  static int32_t Value(int i) { return (i - 180) * 397; }

 private:
  static void Add(MpSoundSource*, int32_t* mix, int frames) {
    for (int i = 0; i < frames * 2; ++i) mix[i] += Value(i);
  }

 public:
  RampSource() { mixRoutine = &Add; }
};

TEST_F(MidiOutput16, TheMixIsClampedToSixteenBits) {
  auto sink = std::make_unique<MpMemorySink>();
  MpMemorySink* memory = sink.get();
  MpWaveOut out;
  ASSERT_TRUE(out.OpenWith(std::move(sink), 16, 44100, 2, false));
  RampSource ramp;
  ASSERT_TRUE(out.AttachSource(&ramp, 2));
  size_t priming = memory->bytes.size();
  out.RenderBuffers(1);
  out.DetachSource(&ramp);
  const int values = out.FramesPerSlice() * 2;
  ASSERT_EQ(memory->bytes.size() - priming, static_cast<size_t>(values) * 2 * 16);
  for (int i = 0; i < values; ++i) {
    auto sample = static_cast<int16_t>(memory->bytes[priming + 2 * i] | memory->bytes[priming + 2 * i + 1] << 8);
    EXPECT_EQ(sample, std::clamp(RampSource::Value(i), -32768, 32767)) << i;
  }
}

}  // namespace
}  // namespace ruk::test::midi
