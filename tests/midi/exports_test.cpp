// The plug-in file's exports, loaded in process with the host's services
// table: result words, handle checks, the order of the tests, the WAV file
// output and the failures of a missing device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "midi_fixtures.h"
#include "tests/plugins_core/test_host.h"

namespace ruk::test::midi {
namespace {

constexpr RukWord kLoop = 0xFFFFFFFF;  // mode -1

// Sets an environment variable for the object's lifetime, then puts back the earlier value, or
// unsets the name if there was none. Nested objects on one name unwind in reverse order, so a test
// can override the fixture's setting.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class MidiExports : public ::testing::Test {
 protected:
  // Member order matters: dir_ exists before wav_ asks it for a path, and both variables are set
  // before midi_ loads the plug-in. Destruction runs the other way, so the plug-in goes before its
  // settings and the directory.
  MidiExports() : wav_("RUK_WAVE_OUT", dir_.File("out.wav")), fast_("RUK_WAVE_FAST", "1") {}
  void SetUp() override {
    ASSERT_TRUE(midi_.Loaded());
    dir_.Write("bank.mpf", SerialiseBank(SyntheticBank()));
    TrackBuilder t;
    // At 96 ticks a quarter note the note lasts two quarters, one second at the default 120 beats
    // a minute.
    t.Event(0, {0x90, 60, 100}).Event(192, {0x80, 60, 0}).End();
    dir_.Write("song.mid", MidiFile(0, 96, {t}));
  }
  void TearDown() override { midi_.Call("TearDown"); }
  RukWord Str(const std::string& text) { return TestHost::Get().NewString(text); }
  int32_t Call(const char* f, std::initializer_list<RukWord> args = {}) { return midi_.CallInt(f, args); }
  RukWord NewDevice(int voices = 16) { return midi_.Call("Create", {RukWord(voices), Str(dir_.File("bank.mpf"))}); }
  bool WaitUntilStopped(RukWord device) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Any answer but 1 ends the wait; 60 seconds without one makes it fail instead of hanging.
    while (Call("IsPlaying", {device}) == 1) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  TempDir dir_;
  ScopedEnv wav_, fast_;
  LoadedPlugin midi_{"Midi"};
};

TEST_F(MidiExports, BeforeInitialize) {
  EXPECT_EQ(Call("IsPlaying", {0}), 0);
  EXPECT_EQ(Call("Delete", {0}), 0);
  struct Row {
    const char* f;
    std::initializer_list<RukWord> args;
  };
  // 2 is no device, yet the answer is 11 and not 13: the test for initialization comes before the
  // handle check.
  for (const Row& r : {Row{"Terminate", {}}, Row{"Create", {4, Str("x")}}, Row{"LoadFile", {2, Str("x")}},
                       Row{"Play", {2, 1}}, Row{"Stop", {2}}, Row{"Reset", {2}}, Row{"SetVolume", {2, 1}}})
    EXPECT_EQ(Call(r.f, r.args), 11) << r.f;
}

TEST_F(MidiExports, InitializeChecksItsArguments) {
  struct Row {
    RukWord rate, bits, channels;
  };
  for (Row r : {Row{8000, 8, 1}, Row{11025, 12, 1}, Row{22050, 16, 3}, Row{44100, 8, 0}, Row{0xFFFFFFFF, 8, 1}})
    EXPECT_EQ(Call("Initialize", {r.rate, r.bits, r.channels}), 5) << r.rate << " " << r.bits << " " << r.channels;
  EXPECT_EQ(Call("Initialize", {22050, 16, 1}), 0);
  // A second Initialize changes nothing and is not counted: one Terminate closes the output, and
  // the next gets 11.
  EXPECT_EQ(Call("Initialize", {44100, 16, 2}), 1);
  EXPECT_EQ(Call("Terminate"), 0);
  EXPECT_EQ(Call("Terminate"), 11);
  // The file holds the format of the first Initialize.
  std::string wav = dir_.Read("out.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The rate is little-endian at byte 24; its low two bytes suffice, as 22050 is below 65536. Bits
  // per sample are at byte 34.
  EXPECT_EQ(static_cast<uint8_t>(wav[24]) | static_cast<uint8_t>(wav[25]) << 8, 22050);
  EXPECT_EQ(wav[34], 16);
  // A buffer here is 1408 mono frames of two bytes, about 64 ms at 22050 frames per second.
  EXPECT_EQ((wav.size() - 44) % 2816, 0u);  // whole buffers
}

TEST_F(MidiExports, CreateAndHandleChecks) {
  ASSERT_EQ(Call("Initialize", {11025, 8, 1}), 0);
  // 0 and 65 lie just outside the accepted voice counts; 64 is accepted below.
  EXPECT_EQ(Call("Create", {0, Str(dir_.File("bank.mpf"))}), 5);
  EXPECT_EQ(Call("Create", {65, Str(dir_.File("bank.mpf"))}), 5);
  EXPECT_EQ(Call("Create", {4, Str(dir_.File("missing.mpf"))}), 7);
  dir_.Write("bad.mpf", "MPF9");
  EXPECT_EQ(Call("Create", {4, Str(dir_.File("bad.mpf"))}), 7);
  RukWord d = NewDevice(64);
  // Device handles are even, so the odd 3 and 5 below name none and get 13, while 0 gets 5.
  ASSERT_EQ(d & 1, 0u);
  ASSERT_NE(d, 0u);
  // A live block from the host's own allocator that is not a device: being readable memory must
  // not be enough to pass as a handle.
  void* foreign = TestHost::Get().Table()->MemAlloc(16);
  RukWord other = static_cast<RukWord>(reinterpret_cast<uintptr_t>(foreign));
  EXPECT_EQ(Call("Play", {d, 0}), 5);
  EXPECT_EQ(Call("Play", {3, 2}), 5);  // the mode is tested before the handle
  EXPECT_EQ(Call("Play", {3, 1}), 13);
  EXPECT_EQ(Call("Play", {0, 1}), 5);
  EXPECT_EQ(Call("Play", {other, 1}), 13);
  EXPECT_EQ(Call("Play", {d, 1}), 1);  // nothing loaded
  EXPECT_EQ(Call("Stop", {other}), 13);
  EXPECT_EQ(Call("Reset", {0}), 5);
  EXPECT_EQ(Call("SetVolume", {d, 128}), 5);
  EXPECT_EQ(Call("SetVolume", {d, 0xFFFFFFFF}), 5);
  EXPECT_EQ(Call("SetVolume", {d, 127}), 0);
  EXPECT_EQ(Call("LoadFile", {d, 0}), 5);
  EXPECT_EQ(Call("LoadFile", {0, Str("x")}), 5);
  EXPECT_EQ(Call("LoadFile", {5, Str("x")}), 13);
  EXPECT_EQ(Call("LoadFile", {other, Str("x")}), 13);
  // IsPlaying and Delete answer 0 for a handle that is no device, where the other calls report 13.
  EXPECT_EQ(Call("IsPlaying", {other}), 0);
  EXPECT_EQ(Call("Delete", {other}), 0);
  EXPECT_EQ(Call("Delete", {d}), 0);
  EXPECT_EQ(Call("Stop", {d}), 13);  // stale
  TestHost::Get().Table()->MemFree(foreign);
}

TEST_F(MidiExports, PlaysASongToItsEnd) {
  ASSERT_EQ(Call("Initialize", {22050, 16, 2}), 0);
  RukWord d = NewDevice();
  EXPECT_EQ(Call("LoadFile", {d, Str(dir_.File("missing.mid"))}), 9);
  EXPECT_EQ(Call("Play", {d, 1}), 1);
  EXPECT_EQ(Call("LoadFile", {d, Str(dir_.File("song.mid"))}), 0);
  EXPECT_EQ(Call("Play", {d, 1}), 0);
  EXPECT_EQ(Call("IsPlaying", {d}), 1);
  EXPECT_TRUE(WaitUntilStopped(d));
  // Looping plays until stopped.
  EXPECT_EQ(Call("Play", {d, kLoop}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Call("IsPlaying", {d}), 1);
  EXPECT_EQ(Call("Stop", {d}), 0);
  EXPECT_EQ(Call("IsPlaying", {d}), 0);
  EXPECT_EQ(Call("Reset", {d}), 0);
  EXPECT_EQ(Call("Delete", {d}), 0);
  EXPECT_EQ(Call("Terminate"), 0);
  std::string wav = dir_.Read("out.wav");
  // Some sample of the song is loud.
  int peak = 0;
  // Samples start after the 44-byte header, low byte first: 0x18 0xFC is 0xFC18, or -1000. The
  // absolute value lets troughs count as well as crests.
  for (size_t i = 44; i + 1 < wav.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) | wav[i + 1] << 8)));
  EXPECT_GT(peak, 1000);
}

TEST_F(MidiExports, DevicesSurviveTerminateAndStopAgain) {
  ASSERT_EQ(Call("Initialize", {11025, 8, 1}), 0);
  RukWord d = NewDevice();
  ASSERT_EQ(Call("LoadFile", {d, Str(dir_.File("song.mid"))}), 0);
  ASSERT_EQ(Call("Play", {d, kLoop}), 0);
  EXPECT_EQ(Call("Terminate"), 0);
  EXPECT_EQ(Call("IsPlaying", {d}), 0);
  // Without an output Delete answers 0 but leaves the device alive: Stop finds it again after the
  // next Initialize, and only the Delete after that makes the handle stale.
  EXPECT_EQ(Call("Delete", {d}), 0);
  ASSERT_EQ(Call("Initialize", {11025, 8, 1}), 0);
  EXPECT_EQ(Call("Stop", {d}), 0);  // fast: nothing ticks for it
  EXPECT_EQ(Call("Delete", {d}), 0);
  EXPECT_EQ(Call("Stop", {d}), 13);
}

TEST_F(MidiExports, TearDownEndsEverything) {
  ASSERT_EQ(Call("Initialize", {11025, 8, 1}), 0);
  RukWord d = NewDevice();
  ASSERT_EQ(Call("LoadFile", {d, Str(dir_.File("song.mid"))}), 0);
  ASSERT_EQ(Call("Play", {d, kLoop}), 0);
  midi_.Call("TearDown");
  EXPECT_EQ(Call("IsPlaying", {d}), 0);
  EXPECT_EQ(Call("Stop", {d}), 11);
  EXPECT_EQ(Call("Initialize", {11025, 8, 1}), 0);  // a later SetUp starts afresh
  // Unlike Terminate, TearDown ends the devices too, so the old handle gets 13 even with the
  // output open again.
  EXPECT_EQ(Call("Stop", {d}), 13);
}

// The sound device path through ALSA's "null" device, which takes every
// period at once: the song plays to its end as on a sound card.
TEST_F(MidiExports, PlaysThroughTheAlsaNullDevice) {
  ScopedEnv noFile("RUK_WAVE_OUT", "");
  ScopedEnv device("RUK_ALSA_DEVICE", "null");
  for (RukWord bits : {8, 16}) {
    ASSERT_EQ(Call("Initialize", {44100, bits, 2}), 0);
    RukWord d = NewDevice();
    ASSERT_EQ(Call("LoadFile", {d, Str(dir_.File("song.mid"))}), 0);
    ASSERT_EQ(Call("Play", {d, 1}), 0);
    EXPECT_TRUE(WaitUntilStopped(d));
    EXPECT_EQ(Call("Delete", {d}), 0);
    EXPECT_EQ(Call("Terminate"), 0);
  }
}

TEST_F(MidiExports, NoDeviceFailsInitialize) {
  ScopedEnv noFile("RUK_WAVE_OUT", "");
  ScopedEnv device("RUK_ALSA_DEVICE", "ruk_no_such_device");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Call("Initialize", {22050, 16, 1}), 9);
  // The failure leaves nothing open, so the second call answers 9 again, not 1.
  EXPECT_EQ(Call("Initialize", {22050, 16, 1}), 9);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ruk_no_such_device"), std::string::npos) << err;
  // With the message known to be there, equal first and last positions mean the prefix occurs once
  // across both failures.
  EXPECT_EQ(err.find("Midi: "), err.rfind("Midi: ")) << "said once: " << err;
  EXPECT_EQ(Call("Create", {4, Str("x")}), 11);
  ScopedEnv badFile("RUK_WAVE_OUT", dir_.File("no/such/dir.wav"));
  EXPECT_EQ(Call("Initialize", {22050, 16, 1}), 9);
}

}  // namespace
}  // namespace ruk::test::midi
