// What the Midi tests share: the bank and MIDI file builders, an
// in-process render of a song through the real output, synthesizer and
// player, and a fixture with an output the test drives itself.
#pragma once

#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "midi_files.h"
#include "mp_bank.h"
#include "mp_common.h"
#include "mp_player.h"
#include "mp_synth.h"
#include "mp_wave_out.h"
#include "tests/support/run_rukrun.h"
#include <gtest/gtest.h>
#include <mutex>

namespace ruk::test::midi {

using namespace ruk::midi;

// ---- Rendering in process -------------------------------------------------

struct Render {
  std::vector<uint8_t> bytes;  // the buffers after the eight silent ones
  bool loaded = false;
  bool ended = false;          // the song reached its end within the limit
  int buffers = 0;
};

// Renders the song at `path` with the bank at `bank` through an output of
// the given format, until the song ends (or `maxBuffers`), plus `tail`
// buffers of release.
Render RenderSong(const std::string& bank, const std::string& path, int rate, int bits, int channels,
                  int voices = 32, int maxBuffers = 20000, int tail = 16);

// An output rendered by the test itself, and synthesizers on it.
class OutputFixture : public ::testing::Test {
 protected:
  void Open(int rate, int bits = 16, int channels = 1) {
    out_.Close();
    ASSERT_TRUE(out_.OpenWith(std::make_unique<MpMemorySink>(), bits, rate, channels, false));
  }
  std::unique_ptr<MpSynth> Synth(const BankLayout& layout, int voices) {
    dir_.Write("bank.mpf", SerialiseBank(layout));
    auto synth = std::make_unique<MpSynth>(&out_);
    EXPECT_TRUE(synth->LoadBank(dir_.File("bank.mpf").c_str()));
    std::lock_guard mix(out_.MixMutex());
    EXPECT_TRUE(synth->CreateVoices(voices));
    return synth;
  }
  static void Feed(MpSynth& s, std::initializer_list<int> bytes) {
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    s.FeedBytes(b.data(), static_cast<int>(b.size()));
  }
  TempDir dir_;
  MpWaveOut out_;
};

}  // namespace ruk::test::midi
