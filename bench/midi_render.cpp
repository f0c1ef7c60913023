// Midi render speed: a dense 16-channel song rendered to a WAV file as fast
// as the mixing thread goes (44100 Hz, 16 bits, stereo, 64 voices), through
// the real output, synthesizer and player. Prints the real-time factor and,
// beside it, FluidSynth's fast file render of the same song.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "mp_player.h"
#include "mp_synth.h"
#include "mp_wave_out.h"
#include "tests/midi/midi_files.h"

namespace fs = std::filesystem;
using namespace ruk::midi;
using namespace ruk::test::midi;
using Clock = std::chrono::steady_clock;

namespace {

// Three minutes at 120 beats per minute: on every eighth note each of 15
// melodic channels strikes a two-note chord held for a beat, and channel 10
// plays a drum; about 48 notes sound at once.
std::string DenseSong() {
  TrackBuilder t;
  uint32_t last = 0;
  // Turns absolute ticks into the delta from the previous event. Calls must come in time order,
  // since an earlier time would wrap the unsigned subtraction.
  auto at = [&](uint32_t time, std::initializer_list<int> bytes) {
    t.Event(time - last, bytes);
    last = time;
  };
  for (int c = 0; c < 16; ++c) at(0, {0xC0 | c, (c * 8 + 1) & 127});
  // In ticks, at 96 to the beat; 360 beats at 120 per minute last 180 s.
  const uint32_t eighth = 48, beats = 360;
  struct Off { uint32_t time; int channel, note; };
  std::vector<Off> pending;
  for (uint32_t step = 0; step < beats * 2; ++step) {
    uint32_t now = step * eighth;
    std::vector<Off> keep;
    for (const Off& o : pending) {
      // Releases due now are written before this step's new notes, so a channel's old chord ends
      // before its next one begins.
      if (o.time <= now) at(now, {0x80 | o.channel, o.note, 0});
      else keep.push_back(o);
    }
    pending = keep;
    for (int c = 0; c < 16; ++c) {
      if (c == 9) {
        at(now, {0x99, 35 + static_cast<int>(step % 12), 100});
        continue;
      }
      // Even steps strike the even channels and odd steps the odd ones, so each chord, held for
      // two steps, ends just as its channel plays again.
      if ((step + c) % 2 != 0) continue;
      // Notes range from 36 to 83, and the second chord note reaches 87 at most. Channel 2 at step
      // 4 gives 36 + 38 % 48 = 74, paired with 78.
      int note = 36 + (c * 5 + static_cast<int>(step) * 7) % 48;
      at(now, {0x90 | c, note, 90});
      at(now, {0x90 | c, note + 4, 80});
      pending.push_back({now + 2 * eighth, c, note});
      pending.push_back({now + 2 * eighth, c, note + 4});
    }
  }
  // Chords from the last two steps are still held here. All are released at tick 34560, those of
  // the final step one eighth early.
  for (const Off& o : pending) at(beats * 2 * eighth, {0x80 | o.channel, o.note, 0});
  t.End(96);
  return MidiFile(0, 96, {t});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / "ruk_bench_midi";
  fs::create_directories(dir);
  fs::path song = dir / "dense.mid";
  WriteFile(song, DenseSong());

  fs::path bank = fs::path(RUK_BUILD_DIR) / "PlugIn" / "GM.mpf";
  std::string bankName = "build/PlugIn/GM.mpf";
  // Without the built bank the benchmark still runs on a synthetic one; bankName goes into the
  // report because the two results are not comparable.
  if (!fs::exists(bank)) {
    bank = dir / "synthetic.mpf";
    WriteFile(bank, SerialiseBank(SyntheticBank()));
    bankName = "synthetic test bank (no build/PlugIn/GM.mpf)";
  }

  // Declared outside the block below so that it outlives the synthesizer and the player built on
  // it.
  MpWaveOut out;
  fs::path wav = dir / "dense.wav";
  if (!out.OpenWith(MakeWavFileSink(wav.string(), true), 16, 44100, 2, true)) {
    std::printf("midi: cannot open %s\n", wav.c_str());
    return 1;
  }
  double seconds = 0, cpuSeconds = 0, songSeconds = 0;
  {
    MpSynth synth(&out);
    if (!synth.LoadBank(bank.c_str())) {
      std::printf("midi: cannot load the bank %s\n", bank.c_str());
      return 1;
    }
    {
      // The voices are set up under the mixer's mutex, and the inner scope releases it before
      // playback, which needs the mixing thread to run.
      std::lock_guard mix(out.MixMutex());
      synth.CreateVoices(64);
    }
    MpPlayer player(&synth);
    if (!player.LoadSong(song.c_str())) return 1;
    auto start = Clock::now();
    std::clock_t cpuStart = std::clock();
    // Song length is taken from the output's own clock as a difference from here: 1000 units are
    // 250 slices, or about 0.998 s.
    uint32_t startTime = out.GetTime();
    player.PlaySong(0);
    while (player.Playing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // std::clock counts the processor time of all threads in the process, so mixing is included.
    cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    // Four time units per slice of 44 / 11025 s.
    songSeconds = (out.GetTime() - startTime) / 4.0 * 44.0 / 11025.0;
    player.StopPlayer();
    std::lock_guard mix(out.MixMutex());
  }
  out.Close();
  std::printf("midi render: %.1f s of song (16 channels, 64 voices, 44100 Hz 16-bit stereo, %s)\n",
              songSeconds, bankName.c_str());
  std::printf("  ruk Midi:   %.3f s wall, %.0fx real time (goal 200x); %.3f s cpu, %.0fx per cpu second\n",
              seconds, songSeconds / seconds, cpuSeconds, songSeconds / cpuSeconds);

  const char* soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  // The comparison is optional: a missing or failing fluidsynth still exits with 0, as does a
  // real-time factor below the goal.
  if (std::system("command -v fluidsynth >/dev/null 2>&1") != 0 || !fs::exists(soundfont)) {
    std::printf("  fluidsynth: not installed (apt-get install fluidsynth timgm6mb-soundfont)\n");
    return 0;
  }
  std::string command = "fluidsynth -ni -F " + (dir / "fluid.wav").string() + " " + soundfont + " " +
                        song.string() + " >/dev/null 2>&1";
  // This time includes fluidsynth's start and soundfont loading, whereas the figure above starts
  // after the bank and song are loaded.
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  double fluid = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0) {
    std::printf("  fluidsynth: failed (%d)\n", rc);
    return 0;
  }
  std::printf("  fluidsynth -F (default settings, TimGM6mb): %.3f s wall, %.0fx real time\n", fluid,
              songSeconds / fluid);
  return 0;
}
