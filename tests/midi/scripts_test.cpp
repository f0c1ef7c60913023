// RUK projects that use the Midi plug-in, run by the real rukrun with the
// real plug-in files, rendering to WAV files (RUK_WAVE_OUT, RUK_WAVE_FAST):
// the result words a script sees, a song played to its end, and the pitch
// of one note per octave measured with an FFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>

#include "midi_fixtures.h"

namespace ruk::test::midi {
namespace {

const char kDeclarations[] = R"RUK(module m = LoadModule("Midi");
module t = LoadModule("Timer");
prototype int m.Initialize(int, int, int);
prototype int m.Terminate();
prototype int m.Create(int, string);
prototype int m.Delete(int);
prototype int m.LoadFile(int, string);
prototype int m.Play(int, int);
prototype int m.Stop(int);
prototype int m.IsPlaying(int);
prototype int m.Reset(int);
prototype int m.SetVolume(int, int);
prototype int t.Wait(int);
)RUK";

std::string DebugLine(int32_t v) {
  char line[40];
  std::snprintf(line, sizeof line, "0x%08X (%d)\n", static_cast<uint32_t>(v), v);
  return line;
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

struct WaveFile {
  int rate = 0, bits = 0, channels = 0;
  std::vector<int16_t> samples;  // 16-bit files only
};

WaveFile ReadWave(const std::string& bytes) {
  WaveFile w;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return w;
  auto u16 = [&](size_t at) { return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8; };
  w.channels = u16(22);
  w.rate = u16(24) | u16(26) << 16;
  w.bits = u16(34);
  for (size_t i = 44; w.bits == 16 && i + 1 < bytes.size(); i += 2) w.samples.push_back(static_cast<int16_t>(u16(i)));
  return w;
}

// Runs main.src (declarations added) in a project directory that holds the
// synthetic bank as bank.mpf; the WAV file lands in out.wav.
struct Project {
  Project() { dir.Write("bank.mpf", SerialiseBank(SyntheticBank())); }
  RunResult Run(const std::string& body) {
    dir.Write("main.IN", "main.src\n");
    dir.Write("main.src", std::string(kDeclarations) + body);
    EnvVar wav("RUK_WAVE_OUT", dir.File("out.wav"));
    EnvVar fast("RUK_WAVE_FAST", "1");
    return RunTool("rukrun", {dir.File("main.IN")}, dir.path());
  }
  std::string Log() const { return dir.Read("Log.txt"); }
  TempDir dir;
};

const char kPlaySong[] = R"RUK(
function int StartUp() {
    int d;
    Debug(m.Initialize(44100, 16, 1));
    d = m.Create(16, "bank.mpf");
    Debug(d & 1);
    Debug(m.LoadFile(d, "song.mid"));
    Debug(m.Play(d, 1));
    while (m.IsPlaying(d)) {
        t.Wait(5);
    }
    Debug(m.IsPlaying(d));
    Debug(m.Delete(d));
    Debug(m.Terminate());
}
)RUK";

TEST(MidiScripts, ResultWordsAScriptSees) {
  Project p;
  RunResult r = p.Run(R"RUK(
function int StartUp() {
    int d;
    Debug(m.IsPlaying(0));
    Debug(m.Create(4, "bank.mpf"));
    Debug(m.Initialize(11025, 8, 1));
    Debug(m.Initialize(11025, 8, 1));
    Debug(m.Create(65, "bank.mpf"));
    Debug(m.Create(4, "nothing.mpf"));
    d = m.Create(64, "bank.mpf");
    Debug(d & 1);
    Debug(m.Play(3, 0));
    Debug(m.Play(3, 1));
    Debug(m.Play(d, 1));
    Debug(m.LoadFile(d, "nothing.mid"));
    Debug(m.SetVolume(d, 128));
    Debug(m.SetVolume(d, -1));
    Debug(m.SetVolume(d, 100));
    Debug(m.Reset(d));
    Debug(m.Stop(d));
    Debug(m.Delete(d));
    Debug(m.Terminate());
}
)RUK");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  std::string expected;
  for (int v : {0, 11, 0, 1, 5, 7, 0, 5, 13, 1, 9, 5, 5, 0, 0, 0, 0, 0}) expected += DebugLine(v);
  EXPECT_EQ(p.Log(), expected);
}

TEST(MidiScripts, ASongPlaysToItsEndIntoTheWaveFile) {
  Project p;
  TrackBuilder t;
  t.Event(0, {0xC0, 1}).Event(0, {0x90, 60, 100}).Event(0, {0x90, 64, 100});
  t.Event(96, {0x80, 60, 0}).Event(0, {0x80, 64, 0}).End();
  p.dir.Write("song.mid", MidiFile(0, 96, {t}));
  RunResult r = p.Run(kPlaySong);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  std::string expected;
  for (int v : {0, 0, 0, 0, 0, 0, 0}) expected += DebugLine(v);
  EXPECT_EQ(p.Log(), expected);
  WaveFile w = ReadWave(p.dir.Read("out.wav"));
  EXPECT_EQ(w.rate, 44100);
  EXPECT_EQ(w.bits, 16);
  int peak = 0;
  for (int16_t s : w.samples) peak = std::max(peak, std::abs(int{s}));
  EXPECT_GT(peak, 1000);
}

// A script that ends while a song loops: the run ends normally and the WAV
// file is complete.
TEST(MidiScripts, ASongLeftPlayingEndsWithTheRun) {
  Project p;
  TrackBuilder t;
  t.Event(0, {0x90, 60, 100}).Event(96, {0x80, 60, 0}).End();
  p.dir.Write("song.mid", MidiFile(0, 96, {t}));
  RunResult r = p.Run(R"RUK(
function int StartUp() {
    int d;
    m.Initialize(22050, 8, 1);
    d = m.Create(8, "bank.mpf");
    m.LoadFile(d, "song.mid");
    Debug(m.Play(d, -1));
    t.Wait(300);
    Debug(m.IsPlaying(d));
}
)RUK");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(p.Log(), DebugLine(0) + DebugLine(1));
  std::string wav = p.dir.Read("out.wav");
  ASSERT_GE(wav.size(), 44u);
  uint32_t dataBytes = static_cast<uint8_t>(wav[40]) | static_cast<uint8_t>(wav[41]) << 8 |
                       static_cast<uint8_t>(wav[42]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(wav[43])) << 24;
  EXPECT_EQ(dataBytes, wav.size() - 44);
  EXPECT_GT(dataBytes, 8u * 1408u);  // more than the eight silent buffers of the start
}

// The example program, with the synthetic bank as its GM.mpf, renders its
// song to a WAV file where no sound card is.
TEST(MidiScripts, TheExamplePlaysItsSong) {
  TempDir dir;
  for (const char* name : {"midi.IN", "play.src", "song.mid"})
    dir.Write(name, ReadFile(std::string(RUK_SOURCE_DIR) + "/examples/midi/" + name));
  dir.Write("GM.mpf", SerialiseBank(SyntheticBank()));
  EnvVar wav("RUK_WAVE_OUT", dir.File("song.wav"));
  EnvVar fast("RUK_WAVE_FAST", "1");
  RunResult r = RunTool("rukrun", {dir.File("midi.IN")}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), "the song has ended\n");
  WaveFile w = ReadWave(dir.Read("song.wav"));
  EXPECT_EQ(w.rate, 22050);
  EXPECT_EQ(w.channels, 2);
  // About 17 seconds of song.
  EXPECT_GT(w.samples.size(), 22050u * 2 * 15);
  int peak = 0;
  for (int16_t s : w.samples) peak = std::max(peak, std::abs(int{s}));
  EXPECT_GT(peak, 1000);
}

// ---- Pitch ----------------------------------------------------------------

void Fft(std::vector<std::complex<double>>& a) {
  size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    std::complex<double> w(std::cos(2 * M_PI / len), -std::sin(2 * M_PI / len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wn(1);
      for (size_t k = 0; k < len / 2; ++k) {
        auto u = a[i + k], v = a[i + k + len / 2] * wn;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        wn *= w;
      }
    }
  }
}

// The strongest frequency of `count` samples from `from` within a whole
// tone of `near` (a real instrument's overtones may be louder than its
// fundamental), refined between FFT bins by a parabola through the log
// magnitudes.
double Fundamental(const std::vector<int16_t>& s, size_t from, size_t count, int rate, double near) {
  std::vector<std::complex<double>> a(count);
  for (size_t i = 0; i < count; ++i) a[i] = s[from + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / count));
  Fft(a);
  size_t lo = std::max<size_t>(1, static_cast<size_t>(near * 0.89 * count / rate));
  size_t hi = std::min(count / 2 - 1, static_cast<size_t>(near * 1.12 * count / rate) + 1);
  size_t best = lo;
  for (size_t i = lo; i <= hi; ++i)
    if (std::abs(a[i]) > std::abs(a[best])) best = i;
  double l = std::log(std::abs(a[best - 1])), c = std::log(std::abs(a[best])), r = std::log(std::abs(a[best + 1]));
  double shift = 0.5 * (l - r) / (l - 2 * c + r);
  return (best + shift) * rate / count;
}

// One note per octave from C1 to C8, two seconds each, with the synthetic
// sine and with the default bank's piano (when the build made it).
TEST(MidiScripts, OneNotePerOctaveHasItsPitch) {
  std::vector<std::pair<std::string, std::string>> banks = {{"synthetic", SerialiseBank(SyntheticBank())}};
  std::string gm = ReadFile(BuildDir() + "/PlugIn/GM.mpf");
  if (!gm.empty()) banks.push_back({"GM.mpf", gm});
  for (const auto& [bankName, bankBytes] : banks) {
    for (int note = 24; note <= 108; note += 12) {
      Project p;
      p.dir.Write("bank.mpf", bankBytes);
      TrackBuilder t;
      t.Event(0, {0x90, note, 127}).Event(384, {0x80, note, 0}).End();
      p.dir.Write("song.mid", MidiFile(0, 96, {t}));
      RunResult r = p.Run(kPlaySong);
      ASSERT_EQ(r.exitCode, 0) << r.stderrText;
      WaveFile w = ReadWave(p.dir.Read("out.wav"));
      size_t start = 0;
      while (start < w.samples.size() && std::abs(int{w.samples[start]}) < 100) ++start;
      const size_t count = 65536;
      ASSERT_GE(w.samples.size(), start + 2205 + count) << bankName << " note " << note;
      double expected = 440.0 * std::pow(2.0, (note - 69) / 12.0);
      double measured = Fundamental(w.samples, start + 2205, count, 44100, expected);
      EXPECT_NEAR(measured, expected, expected * 0.01) << bankName << " note " << note;
    }
  }
}

}  // namespace
}  // namespace ruk::test::midi
