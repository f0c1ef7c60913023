// rukbank end to end: a SoundFont made by the test is converted by the real
// program and the bank is read back field by field; malformed SoundFonts
// are refused with a reason; the default bank made from TimGM6mb keeps
// every rule the Midi plug-in relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "tests/rukbank/bank_reader.h"
#include "tests/rukbank/sf2_writer.h"
#include "tests/support/run_rukrun.h"
#include "tools/rukbank/bank_builder.h"
#include "tools/rukbank/mpf_bank.h"
#include "tools/rukbank/sf2_reader.h"

namespace ruk::test {
namespace {

constexpr double kPi = 3.14159265358979323846;
// 8388608, the highest value BankProblems accepts in a level field.
constexpr int32_t kUnity = 1 << 23;

// Generator operators the font below uses.
enum : uint16_t {
  // SoundFont generator numbers, written into the file as they stand.
  kModLfoToVolume = 13, kAttack = 34, kDecay = 36, kSustain = 37, kRelease = 38, kInstrument = 41,
  kKeyRange = 43, kSampleId = 53, kSampleModes = 54, kRootKey = 58,
};

// A 440 Hz sine at 22050 Hz whose loop holds exactly 44 cycles, a noise
// burst for the bass drum and a click recorded at 44100 Hz for notes 38..40.
Sf2TestFont TestFont() {
  // Samples and instruments are referred to by their position in these lists, so reordering one
  // means changing the kSampleId and kInstrument values. Several tests also change the font by
  // index: samples[0] is the sine, instruments[0].zones[1] its sample zone and presets[0] the
  // melodic preset.
  Sf2TestFont f;
  Sf2TestSample sine{"sine", {}, 22050, 69, 0, 1000, 3205};
  for (int i = 0; i < 4410; ++i) sine.data.push_back(static_cast<int16_t>(std::lround(30000 * std::sin(2 * kPi * 440 * i / 22050.0))));
  Sf2TestSample noise{"noise", {}, 22050, 36, 0, 0, 0};
  // A fixed seed gives the same noise in each run, with values from -15000 to 15000.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) noise.data.push_back(static_cast<int16_t>(static_cast<int>(rng() % 30001) - 15000));
  Sf2TestSample click{"click", {}, 44100, 38, 0, 0, 0};
  for (int i = 0; i < 1000; ++i) click.data.push_back(static_cast<int16_t>(std::lround(20000 * std::exp(-i / 200.0) * std::sin(i * 0.3))));
  f.samples = {sine, noise, click};
  // The first zone of SineInst names no sample, which in a SoundFont makes it the global zone: its
  // envelope and tremolo apply to the zone after it. The times of 0 are timecents, so 2^0 = 1
  // second, and the sustain of 100 is in centibels, so 10 dB down.
  f.instruments = {
      {"SineInst",
       {{{kAttack, Signed(0)}, {kDecay, Signed(0)}, {kSustain, 100}, {kRelease, Signed(0)}, {kModLfoToVolume, 10}},
        {{kKeyRange, Range(0, 127)}, {kSampleModes, 1}, {kSampleId, 0}}}},
      {"Kit",
       {{{kKeyRange, Range(36, 36)}, {kSampleId, 1}},
        {{kKeyRange, Range(38, 40)}, {kRootKey, 38}, {kSampleId, 2}}}},
  };
  // The last number before the zones is the bank. 128 is the SoundFont percussion bank, so the
  // second preset is the drum kit and program 0 of bank 0 is the only melodic one.
  f.presets = {{"Sine", 0, 0, {{{kInstrument, 0}}}}, {"Drums", 0, 128, {{{kInstrument, 1}}}}};
  return f;
}

struct Converted {
  RunResult run;
  ReadBank bank;
};

// The file names are relative because the tool runs inside dir. A failed parse is only an EXPECT,
// since ASSERT cannot be used in a function that returns a value; the bank then comes back partly
// filled.
Converted ConvertWithRukbank(const TempDir& dir, const std::string& sf2) {
  dir.Write("in.sf2", sf2);
  Converted c;
  c.run = RunTool("rukbank", {"in.sf2", "out.mpf"}, dir.path());
  std::string error;
  EXPECT_TRUE(ParseBank(dir.Read("out.mpf"), c.bank, error)) << error << "\n" << c.run.stderrText;
  return c;
}

// The conversion runs once for the suite and its result is shared by the tests. They only read it,
// so they can run in any order or alone.
class ConvertedTestFont : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    converted_ = new Converted(ConvertWithRukbank(*dir_, WriteSf2(TestFont())));
  }
  static void TearDownTestSuite() {
    delete converted_;
    delete dir_;
  }
  const ReadBank& bank() const { return converted_->bank; }
  // at() throws on a bad number, and a negative one converts to a huge index and throws as well,
  // so a broken record fails its test instead of reading stray memory.
  const std::vector<int8_t>& WaveOf(const BankRecord& r) const { return bank().waves.at(r[kWaveform]); }

  static TempDir* dir_;
  static Converted* converted_;
};
TempDir* ConvertedTestFont::dir_ = nullptr;
Converted* ConvertedTestFont::converted_ = nullptr;

TEST_F(ConvertedTestFont, WritesAValidBankAndSaysWhatItWrote) {
  EXPECT_EQ(converted_->run.exitCode, 0) << converted_->run.stderrText;
  // The font has one melodic preset, so one program is converted and the other 127 are filled in
  // from it.
  EXPECT_NE(converted_->run.stdoutText.find("1 of 128 programs"), std::string::npos) << converted_->run.stdoutText;
  EXPECT_EQ(bank().magic, "MPF1");
  EXPECT_TRUE(BankProblems(bank()).empty()) << ::testing::PrintToString(BankProblems(bank()));
  // One kit: a single map and no program-to-set table, so the file ends
  // right after the waveforms.
  EXPECT_EQ(bank().setCount, 0);
  EXPECT_FALSE(bank().hasProgramToSet);
  // The size word does not count the magic or itself, hence the 8. This equality holds only
  // without a program-to-set table, which would add 512 bytes after the counted part.
  EXPECT_EQ(dir_->Read("out.mpf").size(), bank().sizeWord + 8u);
  EXPECT_FALSE(dir_->Exists("out.mpf.part"));
}

TEST_F(ConvertedTestFont, LoopedProgramKeepsPitchLoopAndLevel) {
  const BankRecord& r = bank().melodic[0];
  EXPECT_EQ(r[kOneShot], 0);
  EXPECT_EQ(r[kPeriod], 50);  // 22050 / 440 rounded; the waveform is resampled to 50 x 440 Hz
  // The 2205-sample loop of 44 cycles becomes 44 x 50 samples.
  EXPECT_EQ(r[kLength] - r[kLoopStart], 2200);
  // The resampling from 22050 Hz to 22000 Hz moves the loop start from 1000 to 1000 x 22000 /
  // 22050 = 997.7, rounded to 998.
  EXPECT_EQ(r[kLoopStart], 998);
  const std::vector<int8_t>& w = WaveOf(r);
  ASSERT_EQ(static_cast<int32_t>(w.size()), r[kLength]);
  int peak = 0;
  for (int32_t j = r[kLoopStart]; j < r[kLength]; ++j) {
    peak = std::max(peak, std::abs(static_cast<int>(w[j])));
    // The loop ends at 998 + 2200 = 3198. For j = 3160 the next cycle would be at 3210, past the
    // end, so it is read at 1010, which is 12 samples into the loop, just as 3210 is 12 past its
    // end.
    int next = j + 50 < r[kLength] ? w[j + 50] : w[j + 50 - 2200];  // one cycle on, across the loop end
    // One step of the 8-bit range is allowed for rounding; a seam in the loop would show up as a
    // larger jump.
    EXPECT_LE(std::abs(w[j] - next), 1) << "sample " << j;
  }
  EXPECT_GE(peak, 126);  // melodic waveforms fill the 8-bit range
}

TEST_F(ConvertedTestFont, EnvelopeAndTremoloFollowTheGenerators) {
  const BankRecord& r = bank().melodic[0];
  // The loudest sound of the bank plays at unity level.
  EXPECT_EQ(r[kAttackLevel], kUnity);
  // Rates are level change per sample at 22050 Hz. The attack climbs the whole unity level in
  // 22050 samples, about 380 each. The first decay falls 5 dB at 100 dB/s, so in 0.05 s or 1102.5
  // samples, about 3330 each. The release covers 40 dB in 0.4 s or 8820 samples, about 951 each.
  struct Row {
    BankField field;
    double expected;
  } rows[] = {
      {kAttackRate, kUnity / 22050.0},                          // attack of 1 s
      {kDecay1Level, kUnity * std::pow(10, -5 / 20.0)},         // half of the 10 dB sustain
      {kDecay2Level, kUnity * std::pow(10, -10 / 20.0)},        // the sustain level
      {kDecay1Rate, kUnity * (1 - std::pow(10, -5 / 20.0)) / (0.05 * 22050)},  // 5 dB of a 100 dB/s fall
      {kReleaseRate, kUnity / (0.4 * 22050)},                   // 40 dB of a 1 s release
      {kLfoDepth, (1 - std::pow(10, -1 / 20.0)) * 24 * 67108864.0 / 127},  // 1 dB swing
      {kLfoDepthStep, 0x3F0000 / 4410},
  };
  // One percent plus 2 leaves room for rounding; BankProblems wants the rate fields even, so a
  // rate can be off by more than a half.
  for (const Row& row : rows)
    EXPECT_NEAR(r[row.field], row.expected, row.expected * 0.01 + 2) << "field " << row.field;
  EXPECT_EQ(r[kDecay3Rate], 0);  // sustains until the key goes up
  EXPECT_EQ(r[kLfoRate], 11);    // the default 8.2 Hz LFO
  EXPECT_EQ(r[kLfoDelay], 0);
}

TEST_F(ConvertedTestFont, ProgramsWithoutPresetBorrowTheConvertedOne) {
  for (int p = 1; p < 128; ++p) {
    BankRecord r = bank().melodic[p];
    // The id is the one field that must differ between programs, so it is levelled before whole
    // records are compared and then checked by itself.
    r[kId] = 0;
    EXPECT_EQ(r, bank().melodic[0]) << "program " << p;
    EXPECT_EQ(bank().melodic[p][kId], p);
  }
}

TEST_F(ConvertedTestFont, DrumKitBecomesOneShotRecordsAndMapZero) {
  const auto& map = bank().maps.at(0);
  // The click is stored at 22050 Hz, so its root note plays with step 1.0.
  struct Row {
    int note;
    // The playback step in 16.16 fixed point, where 65536 is one stored sample per output sample.
    // Each semitone above the root multiplies it by 2^(1/12): note 39 gives 69433 and note 40
    // gives 73562.
    int32_t step;
  } rows[] = {{36, 65536}, {38, 65536}, {39, 69433}, {40, 73562}};
  for (const Row& row : rows) {
    const BankRecord& r = bank().drums.at(map[row.note]);
    EXPECT_NE(r[kOneShot], 0) << row.note;
    // One-shot records hold the step in both tremolo fields, and their period marks where playing
    // ends, here the whole length.
    EXPECT_EQ(r[kLfoDepthStep], row.step) << row.note;
    EXPECT_EQ(r[kLfoDepth], row.step) << row.note;
    EXPECT_EQ(r[kPeriod], r[kLength]) << row.note;
    EXPECT_GT(r[kLength], 0) << row.note;
  }
  EXPECT_EQ(bank().drums[map[38]][kWaveform], bank().drums[map[40]][kWaveform]);  // one waveform for the click
  EXPECT_NEAR(bank().drums[map[38]][kLength], 500, 1);                             // 1000 samples at 44100
  // The noise is already at 22050 Hz, so its length is unchanged.
  EXPECT_EQ(bank().drums[map[36]][kLength], 2000);
  // Every other note plays a record that ends before its first sample.
  for (int note = 0; note < 128; ++note) {
    // Note 37 lies between the two zones of the kit and belongs to the silent ones.
    if (note == 36 || (note >= 38 && note <= 40)) continue;
    EXPECT_EQ(bank().drums.at(map[note])[kPeriod], 0) << note;
  }
  EXPECT_EQ(bank().drums.size(), 5u);  // silence + noise + the click at three pitches
}

// Drums are scaled by the loudest sound of the bank and not each to full range, so the noise, at
// half the amplitude of the sine, should peak near 127 x 15000 / 30000 = 63. Scaling each drum to
// 127 would lose the balance of the kit.
TEST_F(ConvertedTestFont, DrumWaveformsKeepTheirLoudnessAgainstTheLoudestSound) {
  const auto& map = bank().maps.at(0);
  auto peakOf = [&](int note) {
    int peak = 0;
    for (int8_t s : WaveOf(bank().drums[map[note]])) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
  };
  // The noise peaks near 15000 and the sine at 30000 (full scale 127).
  EXPECT_NEAR(peakOf(36), 127 * 15000 / 30000, 3);
}

// A sample whose content sounds at the pitch its tuning data claim comes
// out with exactly `period` samples per cycle, whatever its rate, root key
// and tuning: the synthesizer's pitch rests on that.
TEST(MelodicPitch, ResampledCycleIsThePeriod) {
  // The sounding note is the root key, or its override, less the tuning. Root 57 with a correction
  // of 30 cents gives 57 - 0.30 = 56.7; root 72 with coarse 1 and fine -50 gives 72 - 1 + 0.5 =
  // 71.5; in the fourth row the override 45 replaces 60.
  struct Row {
    uint32_t rate;
    uint8_t rootKey;
    int8_t correction;     // cents, in the sample header
    int coarse, fine;      // generators 51 and 52
    int overrideRoot;      // generator 58, -1 for none
    double soundingNote;   // the note the sample's content is at
  } rows[] = {
      {44100, 60, 0, 0, 0, -1, 60},
      {22050, 57, 30, 0, 0, -1, 56.7},
      {32000, 72, 0, 1, -50, -1, 71.5},
      {11025, 60, 0, 0, 0, 45, 45},
      {48000, 96, 0, 0, 0, -1, 96},
  };
  for (const Row& row : rows) {
    Sf2TestFont font = TestFont();
    Sf2TestSample& sample = font.samples[0];
    // Equal temperament around note 69 at 440 Hz; note 45 is two octaves lower, so 110 Hz.
    double hz = 440 * std::pow(2.0, (row.soundingNote - 69) / 12);
    sample.rate = row.rate;
    sample.rootKey = row.rootKey;
    sample.correction = row.correction;
    // The old loop points belong to the data being replaced.
    sample.loopStart = sample.loopEnd = 0;
    sample.data.clear();
    for (uint32_t i = 0; i < row.rate / 4; ++i)
      sample.data.push_back(static_cast<int16_t>(std::lround(30000 * std::sin(2 * kPi * hz * i / row.rate))));
    Sf2TestZone& zone = font.instruments[0].zones[1];
    // The new zone has no sample mode generator, so the sample is not looped. The sample number is
    // added last, after any root override, because in a SoundFont that generator closes an
    // instrument zone.
    zone = {{kKeyRange, Range(0, 127)}, {51, Signed(row.coarse)}, {52, Signed(row.fine)}};
    if (row.overrideRoot >= 0) zone.push_back({kRootKey, static_cast<uint16_t>(row.overrideRoot)});
    zone.push_back({kSampleId, 0});
    std::string bytes = WriteSf2(font);
    rukbank::Sf2File parsed;
    std::string error;
    ASSERT_TRUE(rukbank::ParseSf2({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, parsed, error));
    rukbank::BuildReport report;
    // The library is called directly here, without running the program or encoding a file, so each
    // row can look at the built records and waveforms at once.
    rukbank::MpfBank bank = rukbank::BuildBank(parsed, {}, report);
    const rukbank::MpfRecord& r = bank.melodic[0];
    const std::vector<int8_t>& w = bank.waveforms[r.waveform];
    std::string what = "rate " + std::to_string(row.rate) + " note " + std::to_string(row.soundingNote);
    // Samples above 22050 Hz are brought down to that rate, and slower ones are not raised to it.
    // Note 60 at 44100 Hz gives 22050 / 261.6 = 84.3, so 84; note 45 at 11025 Hz gives 11025 / 110
    // = 100.2, so 100.
    EXPECT_EQ(r.period, std::lround(std::min(row.rate, 22050u) / hz)) << what;
    EXPECT_EQ(r.loopStart, r.length) << what;  // no loop: plays once
    int worst = 0;
    // Only the middle half is compared, which keeps the start and end of the waveform out of the
    // result. If the period did not match the cycle, the two points would drift out of phase and
    // differ by far more than 2.
    for (size_t j = w.size() / 4; j + r.period < w.size() * 3 / 4; ++j)
      worst = std::max(worst, std::abs(w[j] - w[j + r.period]));
    EXPECT_LE(worst, 2) << what;
  }
}

// Each row changes the valid font's bytes so that reading must fail.
struct Malformed {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and must find
  // their place in the bytes themselves.
  void (*mutate)(std::string&);
  // A part of the expected message, not the whole of it.
  const char* reason;
};

// Finds the first place where the four letters occur. The chunk's size is 4 bytes further on and
// its data 8 bytes further on, which is where the offsets in the table below come from.
size_t ChunkAt(const std::string& bytes, const char* id) { return bytes.find(id); }
// Little-endian, as in all RIFF numbers, and written over existing bytes, so the file keeps its
// length.
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutU16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Offsets follow the SoundFont records. In phdr, byte 24 of a record is its first zone: the
// presets start at 0 and 1, so putting 2 in the first makes the second run backwards. Two presets
// and the closing record make 3 x 38 bytes, and one less is the odd size. The instruments have 4
// zones, so ibag entry 4, at 4 bytes each, is the closing one. In shdr, byte 24 is the sample's
// end.
const Malformed kMalformed[] = {
    {"empty", [](std::string& b) { b.clear(); }, "not a SoundFont 2 file"},
    {"wave file", [](std::string& b) { b.replace(8, 4, "WAVE"); }, "not a SoundFont 2 file"},
    {"cut in the sample data", [](std::string& b) { b.resize(ChunkAt(b, "smpl") + 100); }, "runs past the end"},
    {"no preset data", [](std::string& b) { b.replace(ChunkAt(b, "pdta"), 4, "xdta"); }, "no preset data"},
    {"no sample chunk", [](std::string& b) { b.replace(ChunkAt(b, "smpl"), 4, "smpx"); }, "no \"smpl\" chunk"},
    {"no sample headers", [](std::string& b) { b.replace(ChunkAt(b, "shdr"), 4, "shdx"); }, "no \"shdr\" table"},
    {"preset table of odd size",
     [](std::string& b) { PutU32(b, ChunkAt(b, "phdr") + 4, 3 * 38 - 1); }, "not a multiple of 38"},
    {"preset zones run backwards",
     [](std::string& b) { PutU16(b, ChunkAt(b, "phdr") + 8 + 24, 2); }, "runs backwards"},
    {"generator index past the table",
     [](std::string& b) { PutU16(b, ChunkAt(b, "ibag") + 8 + 4 * 4, 999); }, "past the generator table"},
    {"sample beyond the data",
     [](std::string& b) { PutU32(b, ChunkAt(b, "shdr") + 8 + 24, 1u << 30); }, "outside the sample data"},
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its output instead
// of the raw bytes of the struct.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class MalformedSf2 : public ::testing::TestWithParam<Malformed> {};

// Checking the reason as well as the refusal proves that the intended check fired and not some
// earlier one.
TEST_P(MalformedSf2, IsRefusedWithItsReason) {
  std::string bytes = WriteSf2(TestFont());
  GetParam().mutate(bytes);
  rukbank::Sf2File font;
  std::string error;
  EXPECT_FALSE(rukbank::ParseSf2({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, font, error));
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedSf2, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) {
                           // GoogleTest rejects test names with spaces or punctuation, so "wave
                           // file" becomes "wave_file". Names that differ only in such characters
                           // would collide.
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Whatever a damaged font holds, reading either refuses it or yields a
// font that converts into a bank keeping every rule.
void ExpectRefusedOrValid(const std::string& bytes, const std::string& what) {
  rukbank::Sf2File font;
  std::string error;
  // A refusal is a fine outcome, but it must say why.
  if (!rukbank::ParseSf2({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, font, error)) {
    EXPECT_FALSE(error.empty()) << what;
    return;
  }
  rukbank::BuildReport report;
  rukbank::MpfBank bank = rukbank::BuildBank(font, {}, report);
  std::vector<uint8_t> file;
  // A font that was accepted has to go the whole way: it is built, encoded, and read back by the
  // tests' own parser. A failed ASSERT leaves only this helper, so the caller's loop goes on to
  // the next input.
  ASSERT_TRUE(rukbank::EncodeMpf(bank, file, error)) << what << ": " << error;
  ReadBank read;
  ASSERT_TRUE(ParseBank(std::string(file.begin(), file.end()), read, error)) << what << ": " << error;
  std::vector<std::string> problems = BankProblems(read);
  EXPECT_TRUE(problems.empty()) << what << ": " << ::testing::PrintToString(problems);
}

TEST(DamagedSf2, EveryTruncationIsRefusedOrConvertsSafely) {
  const std::string good = WriteSf2(TestFont());
  size_t pdta = good.find("pdta");
  // Goes byte by byte through the first 64 lengths, then in steps of 997 over the long middle,
  // which is mostly sample data, and byte by byte again once n is past pdta - 16. Trying each
  // length in the middle would mean thousands more conversions.
  for (size_t n = 0; n < good.size(); n += (n < 64 || n > pdta - 16) ? 1 : 997)
    ExpectRefusedOrValid(good.substr(0, n), "first " + std::to_string(n) + " bytes");
}

TEST(DamagedSf2, CorruptedPresetDataIsRefusedOrConvertsSafely) {
  const std::string good = WriteSf2(TestFont());
  size_t pdta = good.find("pdta");
  // The seed is fixed and this generator is defined by the standard, so a failing round number
  // stands for the same damage in the next run.
  std::mt19937 rng(2024);
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    // The damage can hit chunk names, sizes and table entries from "pdta" to the end; the sample
    // data before it stays whole. Two of the four bytes may land on the same place.
    for (int k = 0; k < 4; ++k) bytes[pdta + rng() % (bytes.size() - pdta)] = static_cast<char>(rng());
    ExpectRefusedOrValid(bytes, "round " + std::to_string(round));
  }
}

// Well-formed fonts with values at or past their sensible limits convert
// into banks that keep every rule.
TEST(OddSf2, ExtremeValuesConvertSafely) {
  struct Row {
    const char* name;
    // Changes the font's description before it is written, so unlike the malformed cases the chunk
    // sizes agree with their contents. Extra generators go in at the front of a zone because its
    // sample number has to stay last; the row that breaks the sample index relies on that through
    // back().
    void (*mutate)(Sf2TestFont&);
  } rows[] = {
      {"tuned far up", [](Sf2TestFont& f) { f.instruments[0].zones[1].insert(f.instruments[0].zones[1].begin(), {51, Signed(120)}); }},
      {"tuned far down", [](Sf2TestFont& f) { f.instruments[0].zones[1].insert(f.instruments[0].zones[1].begin(), {51, Signed(-120)}); }},
      {"sample rate 400", [](Sf2TestFont& f) { f.samples[0].rate = 400; }},
      {"sample rate 1", [](Sf2TestFont& f) { f.samples[0].rate = 1; }},
      {"root key 255", [](Sf2TestFont& f) { f.samples[0].rootKey = 255; }},
      {"loop past the end", [](Sf2TestFont& f) { f.samples[0].loopEnd = 100000; }},
      {"loop of one sample", [](Sf2TestFont& f) { f.samples[0].loopEnd = f.samples[0].loopStart + 1; }},
      {"one-sample sample", [](Sf2TestFont& f) { f.samples[0].data.resize(1); }},
      {"huge offsets", [](Sf2TestFont& f) { f.instruments[0].zones[1].insert(f.instruments[0].zones[1].begin(), {4, Signed(32767)}); }},
      {"longest envelope", [](Sf2TestFont& f) { for (auto& g : f.instruments[0].zones[0]) g.second = Signed(32767); }},
      {"shortest envelope", [](Sf2TestFont& f) { for (auto& g : f.instruments[0].zones[0]) g.second = Signed(-32768); }},
      {"drum sample looped", [](Sf2TestFont& f) { f.samples[2].loopStart = 10; f.samples[2].loopEnd = 11; f.instruments[1].zones[1].insert(f.instruments[1].zones[1].begin(), {54, 1}); }},
      {"instrument index out of range", [](Sf2TestFont& f) { f.presets[0].zones[0] = {{41, 40}}; }},
      {"sample index out of range", [](Sf2TestFont& f) { f.instruments[0].zones[1].back().second = 9; }},
  };
  for (const Row& row : rows) {
    // A fresh font for each row, so the changes do not add up.
    Sf2TestFont font = TestFont();
    row.mutate(font);
    ExpectRefusedOrValid(WriteSf2(font), row.name);
  }
}

TEST(MpfEncoder, RefusesBanksTheFormatCannotHold) {
  // A minimal bank with one waveform, one drum record and one map, which leaves 0 as the only
  // valid waveform number, map entry and kit.
  auto valid = [] {
    rukbank::MpfBank b;
    b.waveforms = {{0, 0}};
    b.drums.resize(1);
    b.drumMaps.resize(1);
    return b;
  };
  // The out-of-range rows miss the limit by one: waveform 1 of one, waveform -1, drum 1 of one.
  // The kit row first adds a second map, so that kits 0 and 1 exist and 2 is the first bad number.
  struct Row {
    const char* name;
    void (*mutate)(rukbank::MpfBank&);
  } rows[] = {
      {"waveform number out of range", [](rukbank::MpfBank& b) { b.melodic[5].waveform = 1; }},
      {"negative waveform number", [](rukbank::MpfBank& b) { b.drums[0].waveform = -1; }},
      {"drum map entry out of range", [](rukbank::MpfBank& b) { b.drumMaps[0][60] = 1; }},
      {"kit entry out of range", [](rukbank::MpfBank& b) { b.drumMaps.resize(2); b.programToKit[3] = 2; }},
      {"empty waveform", [](rukbank::MpfBank& b) { b.waveforms.push_back({}); }},
      {"no drum map", [](rukbank::MpfBank& b) { b.drumMaps.clear(); }},
  };
  std::vector<uint8_t> out;
  std::string error;
  // Without this check, a fault in the starting bank would make the refusals below pass for the
  // wrong reason.
  ASSERT_TRUE(rukbank::EncodeMpf(valid(), out, error)) << error;
  for (const Row& row : rows) {
    rukbank::MpfBank b = valid();
    row.mutate(b);
    EXPECT_FALSE(rukbank::EncodeMpf(b, out, error)) << row.name;
  }
}

TEST(RukbankProgram, UsageMessagesAndExitCodes) {
  TempDir dir;
  dir.Write("junk.sf2", "RIFF\x04\0\0\0WAVE");
  Sf2TestFont drumsOnly = TestFont();
  // Takes out the sine preset, so only the percussion bank is left and no program has anything to
  // borrow from.
  drumsOnly.presets.erase(drumsOnly.presets.begin());
  dir.Write("drums.sf2", WriteSf2(drumsOnly));
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    const char* output;  // expected in stdout (exit 0) or stderr
  } rows[] = {
      {{}, 2, "usage: rukbank"},
      {{"only-one.sf2"}, 2, "usage: rukbank"},
      {{"-x", "a.sf2", "b.mpf"}, 2, "unknown option -x"},
      {{"--help"}, 0, "usage: rukbank"},
      {{"missing.sf2", "out.mpf"}, 1, "rukbank: cannot read missing.sf2"},
      {{"junk.sf2", "out.mpf"}, 1, "rukbank: junk.sf2: not a SoundFont 2 file"},
      {{"drums.sf2", "out.mpf"}, 1, "no melodic preset"},
      {{"drums.sf2", "no-such-dir/out.mpf"}, 1, "no melodic preset"},
  };
  // The second drums row also names a missing directory but still expects the preset message, so a
  // fault in the font is reported ahead of one in the output path.
  for (const Row& row : rows) {
    RunResult r = RunTool("rukbank", row.args, dir.path());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, row.exitCode) << ::testing::PrintToString(row.args);
    // Only the help text asked for with --help is regular output; usage shown for wrong arguments
    // goes to stderr with exit code 2.
    const std::string& text = row.exitCode == 0 ? r.stdoutText : r.stderrText;
    EXPECT_NE(text.find(row.output), std::string::npos) << ::testing::PrintToString(row.args) << ": " << text;
    // The rows share one directory, so this also shows that no failed conversion leaves a bank
    // behind.
    EXPECT_FALSE(dir.Exists("out.mpf"));
  }
}

TEST(RukbankProgram, UnwritableOutputIsAnError) {
  TempDir dir;
  // The font is valid, so the missing output directory is the one thing that can go wrong.
  dir.Write("in.sf2", WriteSf2(TestFont()));
  RunResult r = RunTool("rukbank", {"in.sf2", "no-such-dir/out.mpf"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("cannot write no-such-dir/out.mpf"), std::string::npos) << r.stderrText;
}

// The bank the build makes from TimGM6mb.
TEST(DefaultBank, TimGm6mbBankKeepsEveryRule) {
  const std::string path = BuildDir() + "/PlugIn/GM.mpf";
  // The bank exists only where the build found the soundfont, so its absence skips the test
  // instead of failing it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path << " (timgm6mb-soundfont not installed)";
  ReadBank bank;
  std::string error;
  ASSERT_TRUE(ParseBank(ReadFile(path), bank, error)) << error;
  std::vector<std::string> problems = BankProblems(bank);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  // These limits are tighter than those of BankProblems, which lets a silent attack level of 0 and
  // a period of 1 through.
  for (int p = 0; p < 128; ++p) {
    EXPECT_GT(bank.melodic[p][kAttackLevel], 0) << "program " << p << " is silent";
    EXPECT_GT(bank.melodic[p][kPeriod], 1) << "program " << p;
  }
  // The standard kit sounds on the bass drum, snare and hi-hat.
  for (int note : {35, 36, 38, 42, 46, 49})
    EXPECT_GT(bank.drums.at(bank.maps.at(0)[note])[kPeriod], 0) << "drum note " << note;
}

}  // namespace
}  // namespace ruk::test
