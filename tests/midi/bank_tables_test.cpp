// The fixed tables, BendPitch, the loudness figures, envelope timing at the
// three output rates and the instrument bank loader.
#include <gtest/gtest.h>

#include <mutex>

#include "midi_fixtures.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test::midi {
namespace {

using namespace ruk::midi;

TEST(MidiTables, FrequencyAndSineRows) {
  const int32_t* freq = FrequencyTable();
  EXPECT_EQ(freq[0], 1046);
  EXPECT_EQ(freq[60], 33488);
  EXPECT_EQ(freq[69], 56320);
  EXPECT_EQ(freq[127], 1605613);
  const int32_t* sine = SineTable();
  EXPECT_EQ(sine[0], -127);
  EXPECT_EQ(sine[64], -1);
  EXPECT_EQ(sine[128], 127);
  EXPECT_EQ(sine[192], 0);
}

TEST(MidiTables, BendPitchRows) {
  const int32_t* freq = FrequencyTable();
  struct Row {
    int range, note, bend;
    int64_t expected;
  };
  const Row rows[] = {
      {2, 60, 8192, freq[60]},
      {0, 60, 0, freq[60]},
      {2, 60, 0, freq[58]},
      {12, 60, 0, freq[48]},
      {2, 60, 4096, freq[59]},
      {2, 60, 12288, freq[61]},
      // c = 3, lo = 12288, hi = 16384: a quarter of the way short of note + 2.
      {2, 60, 16383, (int64_t{freq[61]} * 1 + int64_t{freq[62]} * 4095) / 4096},
      {2, 0, 0, freq[0]},  // below note 0 clamps
      {2, 127, 16383, (int64_t{freq[126]} * 1 + int64_t{freq[127]} * 4095) / 4096},
  };
  for (const Row& r : rows)
    EXPECT_EQ(BendPitch(r.range, r.note, r.bend), r.expected) << r.range << " " << r.note << " " << r.bend;
  EXPECT_LT(BendPitch(2, 60, 16383), freq[62]);
}

// ---- Banks ----------------------------------------------------------------

class MidiBank : public ::testing::Test {
 protected:
  std::string Write(const BankLayout& layout, const std::string& name = "bank.mpf") {
    dir_.Write(name, SerialiseBank(layout));
    return dir_.File(name);
  }
  uint32_t Load(const BankLayout& layout, MpBank& bank) { return LoadBank(Write(layout).c_str(), bank); }
  TempDir dir_;
};

TEST_F(MidiBank, RecordsAreNormalised) {
  MpInstrument r{};
  r.attackRate = 3;
  r.releaseRate = 1;
  r.decay1Rate = 7;
  r.decay2Rate = 9;
  r.decay3Rate = 11;
  r.attackLevel = -5;
  r.decay1Level = -1;
  r.decay2Level = -100;
  r.length = 50;
  r.loopStart = 60;
  r.period = -1;  // above the length as unsigned
  r.lfoRate = 20;
  NormaliseInstrument(r);
  EXPECT_EQ(r.attackRate, 4);
  EXPECT_EQ(r.releaseRate, 4);
  EXPECT_EQ(r.decay1Rate, 6);
  EXPECT_EQ(r.decay2Rate, 8);
  EXPECT_EQ(r.decay3Rate, 10);
  EXPECT_EQ(r.attackLevel, 0);
  EXPECT_EQ(r.decay1Level, 0);
  EXPECT_EQ(r.decay2Level, 0);
  EXPECT_EQ(r.loopStart, 50);
  EXPECT_EQ(r.period, 50);
  EXPECT_EQ(r.lfoRate, 12);
  r.lfoRate = -3;
  NormaliseInstrument(r);
  EXPECT_EQ(r.lfoRate, 0);
}

TEST_F(MidiBank, ThreeWaveformsEachGetASpareByte) {
  BankLayout layout;
  layout.waves = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  for (auto& r : layout.melodic) {
    r.length = 3;
    r.period = 3;
    r.waveform = 0;
    r.loopStart = 1;
  }
  MpBank bank;
  ASSERT_EQ(Load(layout, bank), 0u);
  // Lengths table (12 bytes), then a b c [b] d e f [g] g h i [0].
  const std::vector<int8_t> expected = {1, 2, 3, 2, 4, 5, 6, 7, 7, 8, 9, 0};
  ASSERT_EQ(bank.pool.size(), 12u + 9u + 3u);
  EXPECT_EQ(std::vector<int8_t>(bank.pool.begin() + 12, bank.pool.end()), expected);
  EXPECT_EQ(bank.melodic[5].waveform, 12);
}

TEST_F(MidiBank, LoopStartAtTheEndGivesAZeroSpare) {
  BankLayout layout;
  layout.waves = {{10, 20, 30, 40}, {50}};
  for (auto& r : layout.melodic) {
    r.length = 4;
    r.loopStart = 4;
  }
  MpBank bank;
  ASSERT_EQ(Load(layout, bank), 0u);
  EXPECT_EQ(bank.pool[8 + 4], 0);
}

TEST_F(MidiBank, ShortAndLongRecordsGiveTheSameInstruments) {
  BankLayout layout = SyntheticBank();
  for (int i = 0; i < 128; ++i) layout.melodic[i].id = i;
  for (size_t i = 0; i < layout.drums.size(); ++i) layout.drums[i].id = 128 + static_cast<int>(i);
  MpBank one, zero;
  ASSERT_EQ(Load(layout, one), 0u);
  layout.magic = "MPF0";
  ASSERT_EQ(Load(layout, zero), 0u);
  EXPECT_EQ(std::memcmp(one.melodic, zero.melodic, sizeof one.melodic), 0);
  ASSERT_EQ(one.drums.size(), zero.drums.size());
  EXPECT_EQ(std::memcmp(one.drums.data(), zero.drums.data(), one.drums.size() * sizeof(MpInstrument)), 0);
  EXPECT_EQ(one.pool, zero.pool);
}

TEST_F(MidiBank, DrumSetsFollowTheProgramTable) {
  BankLayout layout = SyntheticBank();
  layout.maps.push_back(std::vector<uint32_t>(128, 1));
  layout.maps[0].assign(128, 0);
  layout.programToSet.assign(128, 0);
  layout.programToSet[16] = 1;
  layout.programToSet[17] = 7;    // no such set: map 0
  layout.maps[1][40] = 99;        // no such record: the note plays nothing
  MpBank bank;
  ASSERT_EQ(Load(layout, bank), 0u);
  EXPECT_EQ(bank.Drum(0, 36)->id, 128);
  EXPECT_EQ(bank.Drum(16, 36)->id, 129);
  EXPECT_EQ(bank.Drum(17, 36)->id, 128);
  EXPECT_EQ(bank.Drum(16, 40), nullptr);
}

TEST_F(MidiBank, OneMapMeansNoProgramTable) {
  BankLayout layout = SyntheticBank();
  layout.maps[0].assign(128, 1);
  MpBank bank;
  ASSERT_EQ(Load(layout, bank), 0u);
  for (int program : {0, 16, 127}) EXPECT_EQ(bank.Drum(program, 50)->id, 129);
}

TEST_F(MidiBank, BadFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(BankLayout&)> change;
    std::function<std::string(std::string)> mangle;
    uint32_t status;
  };
  auto same = [](std::string s) { return s; };
  const Case cases[] = {
      {"magic", [](BankLayout& b) { b.magic = "MPF2"; }, same, kStatusBadMagic},
      {"truncated records", [](BankLayout&) {}, [](std::string s) { return s.substr(0, 500); }, kStatusRead},
      {"truncated samples", [](BankLayout&) {}, [](std::string s) { return s.substr(0, s.size() - 100); },
       kStatusRead},
      {"size word beyond the file", [](BankLayout& b) { b.sizeAdjust = 100000; }, same, kStatusRead},
      {"size word below the lengths", [](BankLayout& b) { b.sizeAdjust = -10000; }, same, kStatusRead},
      {"waveform number", [](BankLayout& b) { b.melodic[3].waveform = 3; }, same, kStatusRead},
      {"drum waveform number", [](BankLayout& b) { b.drums[1].waveform = -1; }, same, kStatusRead},
      // The lengths add up to more than the section the size word gives.
      {"lengths beyond the section", [](BankLayout& b) { b.sizeAdjust = -100; }, same, kStatusRead},
  };
  for (const Case& c : cases) {
    BankLayout layout = SyntheticBank();
    c.change(layout);
    dir_.Write("bad.mpf", c.mangle(SerialiseBank(layout)));
    MpBank bank;
    EXPECT_EQ(LoadBank(dir_.File("bad.mpf").c_str(), bank), c.status) << c.name;
  }
  MpBank bank;
  EXPECT_EQ(LoadBank(dir_.File("missing.mpf").c_str(), bank), kStatusOpen);
}

TEST_F(MidiBank, ARecordLongerThanItsWaveformIsCut) {
  BankLayout layout = SyntheticBank();
  layout.melodic[7].length = 5000;
  layout.melodic[7].loopStart = 4000;
  MpBank bank;
  ASSERT_EQ(Load(layout, bank), 0u);
  EXPECT_EQ(bank.melodic[7].length, 64);
  EXPECT_EQ(bank.melodic[7].loopStart, 64);
}

// ---- Loudness and envelope ------------------------------------------------

using MidiOutput = OutputFixture;

TEST_F(MidiOutput, LoudnessFigures) {
  Open(22050);
  auto synth = Synth(SyntheticBank(), 4);
  synth->SetMasterVolume(127);  // as every song starts
  Feed(*synth, {0x90, 60, 127});
  EXPECT_EQ(synth->Voice(0).volume, 23);  // volume 100, expression 127, gain 24
  // The loudest note: channel volume 127 (gain 31), master gain 128.
  synth->SetMasterVolume(128);
  Feed(*synth, {0xB1, 7, 127});
  Feed(*synth, {0x91, 60, 127});
  EXPECT_EQ(synth->Voice(1).volume, 30);
  // A volume message while the note is held: gain x masterGain >> 7.
  Feed(*synth, {0xB1, 7, 127});
  EXPECT_EQ(synth->Voice(1).volume, 31);
  Feed(*synth, {0xB1, 11, 64});  // 64 x 127 >> 9 = 15
  EXPECT_EQ(synth->Voice(1).volume, 15);
}

// Frames a voice spends in each envelope stage, stepping it one frame at a time.
std::vector<int> StageFrames(MpVoice& v, int maxFrames) {
  std::vector<int> frames(5, 0);
  int32_t mix[2];
  for (int i = 0; i < maxFrames && v.active; ++i) {
    int stage = v.stage;
    mix[0] = mix[1] = 0;
    v.Mix(mix, 1);
    ++frames[stage];
  }
  return frames;
}

TEST_F(MidiOutput, EnvelopeStageTimingFollowsTheRate) {
  MpInstrument r{};
  r.attackRate = 0x1000;
  r.attackLevel = 0x100000;   // 256 frames at 22050
  r.decay1Rate = 0x1000;
  r.decay1Level = 0x80000;    // 128 frames
  r.decay2Rate = 0x800;
  r.decay2Level = 0x40000;    // 128 frames, never scaled
  r.decay3Rate = 0x400;       // 256 frames
  r.releaseRate = 0x400;
  r.period = r.length = 64;
  BankLayout layout = SyntheticBank();
  for (auto& m : layout.melodic) {
    int w = m.waveform;
    m = r;
    m.waveform = w;
  }
  struct Row {
    int rate;
    std::vector<int> frames;  // attack, decay 1, decay 2, decay 3
  };
  // A rising stage ends on the frame that reaches its target, a falling
  // one on the frame that passes it (a difference of 0 counts as rising).
  // Decay 2 keeps its rate, so it lasts twice as long at 11025 Hz.
  const Row rows[] = {
      {11025, {128, 65, 129, 129}},
      {22050, {256, 129, 129, 257}},
      {44100, {512, 257, 129, 513}},
  };
  for (const Row& row : rows) {
    Open(row.rate);
    auto synth = Synth(layout, 1);
    synth->SetMasterVolume(127);
    Feed(*synth, {0x90, 69, 127});
    MpVoice& v = const_cast<MpVoice&>(synth->Voice(0));
    std::vector<int> frames = StageFrames(v, 100000);
    EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 4), row.frames) << row.rate;
    EXPECT_FALSE(v.active);
  }
}

}  // namespace
}  // namespace ruk::test::midi
