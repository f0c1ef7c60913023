// The player: the MIDI corpus, RMID wrappers, format 0 against format 1,
// tempo and looping, and rendered output against stored references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "midi_fixtures.h"

namespace ruk::test::midi {
namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  if (DIR* d = opendir(RUK_MIDI_CORPUS)) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".mid") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Corpus(const std::string& name) { return std::string(RUK_MIDI_CORPUS) + "/" + name; }

class MidiPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("bank.mpf", SerialiseBank(SyntheticBank()));
    bank_ = dir_.File("bank.mpf");
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    dir_.Write(name, bytes);
    return dir_.File(name);
  }
  TempDir dir_;
  std::string bank_;
};

// Files the player refuses, and why.
const std::set<std::string> kRefused = {
    "test-2-tracks-type-2.mid",    // format 2
    "test-empty-file.mid",         // below 14 bytes
    "test-not-a-midi-file.mid",    // no track chunk where the header says
    "test-non-midi-track.mid",     // another chunk type between tracks
};

TEST_F(MidiPlayer, CorpusFilesPlayToTheirEndOrAreRefused) {
  std::vector<std::string> files = CorpusFiles();
  ASSERT_GT(files.size(), 50u);
  for (const std::string& name : files) {
    // At most 90 minutes of song (the GS and XG "all sounds" files run past half an hour).
    Render r = RenderSong(bank_, Corpus(name), 11025, 8, 1, 32, 90 * 60 * 1000 / 64);
    if (kRefused.count(name)) {
      EXPECT_FALSE(r.loaded) << name;
      continue;
    }
    EXPECT_TRUE(r.loaded) << name;
    EXPECT_TRUE(r.ended) << name << " still playing after " << r.buffers << " buffers";
  }
}

TEST_F(MidiPlayer, RmidWrappersLoadLikeTheBareFile) {
  for (const char* name : {"test-c-major-scale.mid", "test-multichannel-chords-1.mid", "test-all-gm-percussion.mid"}) {
    std::string midi = ReadFile(Corpus(name));
    Render bare = RenderSong(bank_, Corpus(name), 22050, 16, 2);
    Render plain = RenderSong(bank_, WriteFile("plain.rmi", RmidFile(midi)), 22050, 16, 2);
    Render after = RenderSong(bank_, WriteFile("after.rmi", RmidFile(midi, {"INFOabcd", "xy"})), 22050, 16, 2);
    ASSERT_TRUE(bare.loaded && plain.loaded && after.loaded) << name;
    EXPECT_EQ(plain.bytes, bare.bytes) << name;
    EXPECT_EQ(after.bytes, bare.bytes) << name;
    EXPECT_FALSE(RenderSong(bank_, WriteFile("wave.rmi", RmidFile(midi, {}, "WAVE")), 22050, 16, 2).loaded);
  }
}

TEST_F(MidiPlayer, ShortOrStrangeHeaders) {
  TrackBuilder t;
  t.Event(0, {0x90, 60, 100}).Event(96, {0x80, 60, 0}).End();
  std::string good = MidiFile(0, 96, {t});
  EXPECT_FALSE(RenderSong(bank_, WriteFile("short.mid", good.substr(0, 13)), 11025, 8, 1).loaded);
  std::string other = good;
  other.replace(0, 4, "XYZW");  // the header id is not looked at
  Render r = RenderSong(bank_, WriteFile("other.mid", other), 11025, 8, 1);
  EXPECT_TRUE(r.loaded);
  EXPECT_TRUE(r.ended);
  std::string noDivision = MidiFile(0, 0, {t});
  EXPECT_FALSE(RenderSong(bank_, WriteFile("nodiv.mid", noDivision), 11025, 8, 1).loaded);
  // A track without an end-of-track event ends when its data runs out.
  TrackBuilder open;
  open.Event(0, {0x90, 60, 100}).Event(96, {0x80, 60, 0});
  Render unterminated = RenderSong(bank_, WriteFile("open.mid", MidiFile(0, 96, {open})), 11025, 8, 1);
  EXPECT_TRUE(unterminated.loaded);
  EXPECT_TRUE(unterminated.ended);
}

// A three-channel song as one track, and split into a tempo track and one
// track per channel with the same-tick events in the same order.
TEST_F(MidiPlayer, FormatZeroAndOneRenderTheSame) {
  TrackBuilder single;
  std::vector<TrackBuilder> split(4);
  single.Tempo(0, 400000);
  split[0].Tempo(0, 400000);
  std::vector<uint32_t> last(4, 0);
  uint32_t now = 0, lastSingle = 0;
  for (int step = 0; step < 24; ++step) {
    for (int ch = 0; ch < 3; ++ch) {
      int note = 48 + ch * 7 + (step % 5) * 2;
      int status = ch == 2 ? 0x99 : 0x90 | ch;
      single.Event(now - lastSingle, {status, note, 90});
      lastSingle = now;
      split[ch + 1].Event(now - last[ch + 1], {status, note, 90});
      last[ch + 1] = now;
    }
    now += 48;
    for (int ch = 0; ch < 3; ++ch) {
      int note = 48 + ch * 7 + (step % 5) * 2;
      int status = (ch == 2 ? 0x89 : 0x80 | ch);
      single.Event(now - lastSingle, {status, note, 0});
      lastSingle = now;
      split[ch + 1].Event(now - last[ch + 1], {status, note, 0});
      last[ch + 1] = now;
    }
  }
  single.End();
  for (auto& t : split) t.End();
  Render zero = RenderSong(bank_, WriteFile("f0.mid", MidiFile(0, 96, {single})), 44100, 16, 2);
  Render one = RenderSong(bank_, WriteFile("f1.mid", MidiFile(1, 96, split)), 44100, 16, 2);
  ASSERT_TRUE(zero.loaded && one.loaded);
  EXPECT_TRUE(zero.ended);
  EXPECT_GT(zero.bytes.size(), 100000u);
  EXPECT_EQ(zero.bytes, one.bytes);
}

// Plays `midi` in process and returns the player's state after `buffers`.
struct Session {
  explicit Session(const std::string& bank) {
    auto sink = std::make_unique<MpMemorySink>();
    EXPECT_TRUE(out.OpenWith(std::move(sink), 8, 11025, 1, false));
    synth = std::make_unique<MpSynth>(&out);
    EXPECT_TRUE(synth->LoadBank(bank.c_str()));
    std::lock_guard mix(out.MixMutex());
    EXPECT_TRUE(synth->CreateVoices(8));
    player = std::make_unique<MpPlayer>(synth.get());
  }
  ~Session() {
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      player->StopPlayer();
      stopped = true;
    });
    while (!stopped) {
      out.RenderBuffers(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stopper.join();
    player.reset();
    std::lock_guard mix(out.MixMutex());
    synth.reset();
  }
  void WaitForTick() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!out.TickInstalled() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  MpWaveOut out;
  std::unique_ptr<MpSynth> synth;
  std::unique_ptr<MpPlayer> player;
};

TEST_F(MidiPlayer, TempoEventsAndLooping) {
  TrackBuilder t;
  t.Event(0, {0x90, 60, 100}).Tempo(10, 500000).Event(86, {0x80, 60, 0}).Tempo(0, 0).End();
  Session s(bank_);
  ASSERT_TRUE(s.player->LoadSong(WriteFile("tempo.mid", MidiFile(0, 96, {t})).c_str()));
  ASSERT_TRUE(s.player->PlaySong(-1));
  EXPECT_EQ(s.player->Tempo(), 120);
  s.WaitForTick();
  s.out.RenderBuffers(2);
  EXPECT_EQ(s.player->Tempo(), 119);  // 59863946 / 500000; the 0 us event is ignored
  // Looping: the song (about half a second) restarts and keeps playing.
  for (int i = 0; i < 60; ++i) s.out.RenderBuffers(1);
  EXPECT_TRUE(s.player->Playing());
  EXPECT_TRUE(s.player->StopPlayer());
  EXPECT_FALSE(s.player->Playing());
  EXPECT_FALSE(s.out.TickInstalled());
}

TEST_F(MidiPlayer, PlayersStoppedInAnyOrderKeepTheChain) {
  TrackBuilder t;
  t.Event(0, {0x90, 60, 100}).Event(100000, {0x80, 60, 0}).End();
  std::string song = WriteFile("long.mid", MidiFile(0, 96, {t}));
  Session a(bank_);
  // Three players on one output, started in order, stopped first-started first.
  MpSynth& synth = *a.synth;
  MpPlayer p1(&synth), p2(&synth), p3(&synth);
  for (MpPlayer* p : {&p1, &p2, &p3}) {
    ASSERT_TRUE(p->LoadSong(song.c_str()));
    ASSERT_TRUE(p->PlaySong(0));
    // Wait until this player's thread has put its tick function in.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p->TickInstalled() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(p->TickInstalled());
    a.out.RenderBuffers(1);
  }
  auto stopWhileMixing = [&](MpPlayer& p) {
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      p.StopPlayer();
      stopped = true;
    });
    while (!stopped) {
      a.out.RenderBuffers(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stopper.join();
  };
  stopWhileMixing(p1);
  EXPECT_TRUE(a.out.TickInstalled());
  EXPECT_TRUE(p2.Playing());
  EXPECT_TRUE(p3.Playing());
  stopWhileMixing(p3);
  EXPECT_TRUE(a.out.TickInstalled());  // p2 is still in the chain
  stopWhileMixing(p2);
  EXPECT_FALSE(a.out.TickInstalled());
}

// Damaged songs and banks: every load either fails or plays safely (the
// sanitizer builds catch any read outside the data). The damage is
// seeded, so a failure repeats.
TEST_F(MidiPlayer, DamagedSongsAndBanksPlaySafely) {
  uint32_t seed = 2463534242u;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  const char* songs[] = {"test-running-status-sysex.mid", "test-multichannel-chords-1.mid",
                         "test-rpn-00-00-pitch-bend-range.mid", "test-karaoke-kar.mid"};
  for (int round = 0; round < 120; ++round) {
    std::string midi = ReadFile(Corpus(songs[round % 4]));
    int flips = 1 + static_cast<int>(next() % 6);
    for (int i = 0; i < flips; ++i) midi[next() % midi.size()] = static_cast<char>(next());
    if (round % 5 == 0) midi.resize(14 + next() % (midi.size() - 14));
    RenderSong(bank_, WriteFile("damaged.mid", midi), 11025, 8, 1, 8, 400, 2);
  }
  std::string good = SerialiseBank(SyntheticBank());
  TrackBuilder t;
  t.Event(0, {0x90, 60, 100}).Event(0, {0x99, 36, 100}).Event(0, {0x99, 37, 100}).Event(96, {0x80, 60, 0}).End();
  std::string song = WriteFile("song.mid", MidiFile(0, 96, {t}));
  for (int round = 0; round < 60; ++round) {
    std::string bank = good;
    int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the records and counts, where a bad value matters.
      size_t at = round % 2 ? next() % 9300 : next() % bank.size();
      bank[at] = static_cast<char>(next());
    }
    dir_.Write("damaged.mpf", bank);
    RenderSong(dir_.File("damaged.mpf"), song, 22050, 16, 2, 8, 100, 2);
  }
}

// ---- Rendered references --------------------------------------------------

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The renders are compared exactly (the pipeline is all integer) through
// a 64-bit hash of the sample bytes, one line per song and format.
// RUK_MIDI_UPDATE_REFERENCES=1 rewrites the table after a deliberate change.
TEST_F(MidiPlayer, RendersMatchTheStoredReferences) {
  const char* songs[] = {"test-c-major-scale.mid", "test-multichannel-chords-3.mid",
                         "test-all-gm-percussion.mid", "test-rpn-00-00-pitch-bend-range.mid"};
  std::string table = std::string(RUK_MIDI_REFERENCES) + "/render_hashes.txt";
  std::map<std::string, std::string> expected;
  {
    std::ifstream in(table);
    std::string key, value;
    while (in >> key >> value) expected[key] = value;
  }
  std::ostringstream now;
  for (const char* song : songs) {
    for (int rate : {11025, 22050, 44100}) {
      for (int bits : {8, 16}) {
        for (int channels : {1, 2}) {
          Render r = RenderSong(bank_, Corpus(song), rate, bits, channels, 16, 20000, 32);
          ASSERT_TRUE(r.loaded && r.ended) << song;
          char key[160], value[40];
          std::snprintf(key, sizeof key, "%s/%d/%d/%d", song, rate, bits, channels);
          std::snprintf(value, sizeof value, "%zu:%016llx", r.bytes.size(),
                        static_cast<unsigned long long>(Fnv1a(r.bytes)));
          now << key << " " << value << "\n";
          EXPECT_EQ(expected[key], value) << key;
        }
      }
    }
  }
  if (const char* update = std::getenv("RUK_MIDI_UPDATE_REFERENCES"); update && std::string(update) == "1") {
    std::ofstream(table) << now.str();
  }
}

}  // namespace
}  // namespace ruk::test::midi
