// The synthesizer: voice allocation and stealing, controllers, system
// exclusive messages, resets, and the voices' envelope, sustain and
// one-shot behaviour.
#include <gtest/gtest.h>

#include <algorithm>

#include "midi_fixtures.h"

namespace ruk::test::midi {
namespace {

// Feeds raw MIDI bytes to a synthesizer and checks the state they leave in its slots, channels and
// voices, without playing a song. SetUp opens the output first; each test then calls Make, which
// must come before Feed, V or Run because they use synth_. Slots show which note and velocity hold
// a voice, while voices show the envelope, step and position. Time passes only when a test mixes
// frames, so messages fed in a row act at the same instant.
class MidiSynth : public OutputFixture {
 protected:
  void SetUp() override { Open(22050); }
  void Make(int voices, BankLayout layout = SyntheticBank()) {
    synth_ = Synth(layout, voices);
    synth_->SetMasterVolume(127);
  }
  const MpVoice& V(int i) const { return synth_->Voice(i); }
  // Mixes n frames of every voice (what the output does per slice).
  void Run(int frames) {
    // Two values per frame. The mixed sound is thrown away, as the tests look at how far the
    // voices have moved on.
    std::vector<int32_t> mix(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < synth_->VoiceCount(); ++i) const_cast<MpVoice&>(V(i)).Mix(mix.data(), frames);
  }
  std::unique_ptr<MpSynth> synth_;
};

TEST_F(MidiSynth, VelocityZeroReleasesLikeNoteOff) {
  Make(2);
  Feed(*synth_, {0x90, 60, 100});
  EXPECT_TRUE(V(0).noteOn);
  Feed(*synth_, {0x90, 60, 0});
  EXPECT_FALSE(V(0).noteOn);
  EXPECT_EQ(V(0).stage, 4);
  EXPECT_TRUE(V(0).active);  // its release still sounds
  Run(2000);
  EXPECT_FALSE(V(0).active);
}

// With both voices held, note 64 finds no place and is lost. Once note 60 is released, its voice
// may be taken even though it still sounds.
TEST_F(MidiSynth, AFullPoolDropsNotesThenStealsReleasedVoices) {
  Make(2);
  Feed(*synth_, {0x90, 60, 100, 0x90, 62, 100, 0x90, 64, 100});
  EXPECT_EQ(synth_->Slot(0).note, 60);
  EXPECT_EQ(synth_->Slot(1).note, 62);
  Feed(*synth_, {0x80, 60, 0});
  ASSERT_TRUE(V(0).active);  // releasing
  Feed(*synth_, {0x90, 65, 100});
  EXPECT_EQ(synth_->Slot(0).note, 65);
  EXPECT_TRUE(V(0).noteOn);
}

TEST_F(MidiSynth, RetriggerReusesTheVoice) {
  Make(4);
  Feed(*synth_, {0x90, 60, 100, 0x90, 60, 90});
  EXPECT_EQ(synth_->Slot(0).velocity, 90);
  EXPECT_EQ(synth_->Slot(1).note, -1);
  // Drums: notes 36 and 38 map to the same record, so they share a voice.
  Feed(*synth_, {0x99, 36, 100, 0x99, 38, 100});
  // The slot keeps the note that first took it, 36, although 38 came last.
  EXPECT_EQ(synth_->Slot(1).note, 36);
  EXPECT_EQ(synth_->Slot(2).note, -1);
}

TEST_F(MidiSynth, PanValues) {
  Make(2);
  struct Row {
    int value, pan;
  };
  // The stored pan is the controller value less one, so 33 gives 32. Value 0 has no such result
  // and is only required to stay within 0 to 126.
  for (Row r : {Row{1, 0}, Row{127, 126}, Row{64, 63}}) {
    Feed(*synth_, {0xB0, 10, r.value});
    EXPECT_EQ(synth_->Channel(0).pan, r.pan);
  }
  Feed(*synth_, {0xB0, 10, 0});
  EXPECT_GE(synth_->Channel(0).pan, 0);
  EXPECT_LE(synth_->Channel(0).pan, 126);
  Feed(*synth_, {0xB0, 10, 33, 0x90, 60, 100});
  EXPECT_EQ(V(0).pan, 32);
}

TEST_F(MidiSynth, BendRangeThroughRegisteredParameterZero) {
  Make(2);
  const int32_t* freq = FrequencyTable();
  // Controllers 101 and 100 select parameter 0, then controller 6 sets the range to 12 semitones.
  Feed(*synth_, {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 6, 12});
  EXPECT_EQ(synth_->Channel(0).bendRange, 12);
  Feed(*synth_, {0xB0, 6, 5});  // rpn is now 1: no effect
  EXPECT_EQ(synth_->Channel(0).bendRange, 12);
  Feed(*synth_, {0x90, 60, 100});
  uint64_t centre = V(0).step;
  Feed(*synth_, {0xE0, 0, 0});
  // A full downward bend over 12 semitones takes note 60 to 48, hence freq[48]. The factor 64 is
  // the length of the waveform's cycle in samples.
  EXPECT_EQ(V(0).step, (uint64_t{64} * static_cast<uint32_t>(freq[48]) << 25) / 22050);
  EXPECT_LT(V(0).step, centre);
  Feed(*synth_, {0xE0, 0, 64});
  EXPECT_EQ(V(0).step, centre);
}

TEST_F(MidiSynth, RhythmPartMessageMarksADrumChannel) {
  Make(2);
  struct Row {
    int block, channel;
  };
  // Block 0 stands for channel 9, blocks 1 to 9 for the channel one lower (5 gives 4), and from 10
  // on the numbers agree.
  for (Row r : {Row{0, 9}, Row{1, 0}, Row{10, 10}, Row{5, 4}}) {
    Feed(*synth_, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x10 | r.block, 0x15, 0x02, 0x00, 0xF7});
    EXPECT_TRUE(synth_->Channel(r.channel).isDrum) << r.block;
  }
}

TEST_F(MidiSynth, GmResetKeepsProgramsResetAllClearsThem) {
  Make(2);
  Feed(*synth_, {0xC3, 40, 0xB3, 7, 50});
  EXPECT_EQ(synth_->Channel(3).gain, 50 * 127 >> 9);
  Feed(*synth_, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
  EXPECT_EQ(synth_->Channel(3).program, 40);
  // Volume 50 gave 50 * 127 >> 9 = 12. The reset brings back 24, which is what volume 100 gives:
  // 12700 >> 9.
  EXPECT_EQ(synth_->Channel(3).gain, 24);
  Feed(*synth_, {0xC3, 41});
  Feed(*synth_, {0xF0, 0x41, 0x55, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});  // GS reset
  EXPECT_EQ(synth_->Channel(3).program, 41);
  synth_->ResetAll();
  EXPECT_EQ(synth_->Channel(3).program, 0);
}

TEST_F(MidiSynth, MasterVolumeMessage) {
  Make(2);
  Feed(*synth_, {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40, 0xF7});
  EXPECT_EQ(synth_->MasterGain(), 128 * 64 >> 7);
}

TEST_F(MidiSynth, AnEmptySystemExclusiveMessageSwallowsNothing) {
  Make(2);
  // The message ends right after it starts, so the note-on behind it must still be read as a note.
  Feed(*synth_, {0xF0, 0xF7, 0x90, 60, 100});
  EXPECT_EQ(synth_->Slot(0).note, 60);
}

TEST_F(MidiSynth, SustainHoldsAndResumesDecay) {
  BankLayout layout = SyntheticBank();
  for (auto& r : layout.melodic) {
    // The attack needs 0x800000 / 0x100000 = 8 steps, so 20 frames end early in decay 1. That
    // decay needs 0x400000 / 0x1000 = 1024 steps, which the later 2000 frames cover.
    r.attackRate = 0x100000;
    r.attackLevel = 0x800000;
    r.decay1Rate = 0x1000;
    r.decay1Level = 0x400000;
    r.decay2Rate = 0;
  }
  Make(2, layout);
  Feed(*synth_, {0x90, 60, 100});
  Run(20);  // into decay 1
  ASSERT_EQ(V(0).stage, 1);
  Feed(*synth_, {0xB0, 64, 127});
  int32_t held = V(0).level;
  Run(100);
  EXPECT_EQ(V(0).level, held);
  Feed(*synth_, {0xB0, 64, 0});
  EXPECT_EQ(V(0).envRate, -0x1000);
  Run(2000);
  EXPECT_EQ(V(0).stage, 2);  // decay 2 rate 0 holds at decay1Level until note off
  EXPECT_EQ(V(0).level, 0x400000);
  Feed(*synth_, {0x80, 60, 0});
  Run(5000);
  EXPECT_FALSE(V(0).active);
}

TEST_F(MidiSynth, SustainOffDuringAttackJumpsToDecay) {
  Make(2);
  Feed(*synth_, {0xB0, 64, 127, 0x90, 60, 100});
  // No frame has been mixed yet, so the note is still at the start of its attack. Lifting the
  // pedal sets the decay rate at once, and a single frame then shows the full level without a
  // climb.
  Feed(*synth_, {0xB0, 64, 0});
  EXPECT_EQ(V(0).envRate, -0x10000);
  Run(1);
  EXPECT_EQ(V(0).stage, 1);
  EXPECT_EQ(V(0).level, 1 << 23);
}

TEST_F(MidiSynth, OneShotDrumsPlayToTheirEnd) {
  Make(2);
  Feed(*synth_, {0x99, 36, 100});  // record 0: 4096 samples
  EXPECT_EQ(synth_->Slot(0).note, 36);
  Feed(*synth_, {0xB9, 120, 0});   // all sound off: the drum goes on
  Feed(*synth_, {0xE9, 0, 0});     // bend: no effect on a one-shot
  Run(1000);
  // One sample per frame, which shows that the bend left the step alone. The next 4000 frames
  // would reach 5000, but the position stops at the record's length.
  EXPECT_EQ(V(0).position, 1000u);
  Run(4000);
  EXPECT_EQ(V(0).position, 4096u);
  EXPECT_FALSE(V(0).Sounding());
}

TEST_F(MidiSynth, ZeroVolumeNoteStaysSilentAndFree) {
  Make(2);
  Feed(*synth_, {0xB0, 7, 0, 0x90, 60, 100});
  EXPECT_FALSE(V(0).active);
}

TEST_F(MidiSynth, LoopStartAtTheEndPlaysOnce) {
  BankLayout layout = SyntheticBank();
  // The loop has no length, so there is nothing to repeat. At about 1.3 samples per frame the 64
  // samples are over long before the 22050 frames are.
  for (auto& r : layout.melodic) r.loopStart = r.length;
  Make(2, layout);
  Feed(*synth_, {0x90, 69, 100});
  Run(22050);
  EXPECT_FALSE(V(0).active);
}

TEST_F(MidiSynth, AnEmptyLastWaveformPlaysSilenceAndEnds) {
  Open(44100, 16, 2);  // the stereo 16-bit routine reads the sample after each
  BankLayout layout = SyntheticBank();
  layout.waves.push_back({});  // last in the pool: nothing follows its spare byte
  for (auto& r : layout.melodic) {
    r.waveform = 3;
    r.length = r.period = 0;
  }
  Make(2, layout);
  Feed(*synth_, {0x90, 60, 100});
  ASSERT_TRUE(V(0).active);
  std::vector<int32_t> mix(2 * 176);
  const_cast<MpVoice&>(V(0)).Mix(mix.data(), 176);
  EXPECT_FALSE(V(0).active);
  EXPECT_EQ(std::count(mix.begin(), mix.end(), 0), static_cast<long>(mix.size()));
}

TEST_F(MidiSynth, AStepLongerThanTheLoopStaysInsideTheWaveform) {
  BankLayout layout = SyntheticBank();
  // One step spans several loops: from 60 it lands near 96, and taking off a single loop length
  // leaves 92, still past the end at 64. The position is therefore checked after each frame.
  for (auto& r : layout.melodic) r.loopStart = 60;  // a 4-sample loop
  Make(2, layout);
  Feed(*synth_, {0x90, 127, 100});  // about 36 samples per frame
  for (int i = 0; i < 200; ++i) {
    Run(1);
    ASSERT_LT(V(0).position, 64u);
  }
  EXPECT_TRUE(V(0).active);
}

}  // namespace
}  // namespace ruk::test::midi
