// The synthesizer: parses MIDI bytes, keeps the 16 channels, chooses a
// voice for every note and computes loudness and pitch.
#pragma once

#include <cstdint>
#include <memory>

#include "mp_bank.h"
#include "mp_voice.h"
#include "mp_wave_out.h"

namespace ruk::midi {

struct MpVoiceSlot {
  int32_t channel = 0;
  // In 1/128 Hz, the unit that FrequencyTable gives and MpVoice::StepFor takes: note 69 at 440 Hz
  // is 440 * 128 = 56320. MpVoice::NoteOn returns false for 0.
  int32_t frequency = 0;
  // -1 lies outside MIDI's 0 to 127, so a fresh slot matches no key.
  int32_t note = -1;
  int32_t bend = 8192;
  int32_t velocity = 0;
  MpVoiceSlot* next = nullptr;
  MpVoiceSlot* prev = nullptr;
  // Set the voice's instrument, volume and modulation depth before its NoteOn, which reads them to
  // start the envelope; at volume 0 it returns true without sounding.
  MpVoice* voice = nullptr;
};

struct MpChannel {
  int32_t program = 0;
  int32_t gain = 24;
  int32_t bend = 8192;
  // In semitones either way: with 2, a bend of 12288 is half of the upward travel, so one semitone
  // up.
  int32_t bendRange = 2;
  // Null at first, while MpVoice::SetInstrument takes a reference, so test it before
  // dereferencing. The voice rescales its own copy, never this record.
  const MpInstrument* instrument = nullptr;
  uint8_t isDrum = 0;
  int32_t pan = 64;
  int32_t modulation = 0;
  uint8_t sustain = 0;
  int32_t volume = 100;
  int32_t expression = 127;
  int32_t rpn = 1023;
  MpVoiceSlot* voiceList = nullptr;
};

// The frequency of `note` bent by `bend` (8192 = none) within +-`range`
// semitones, interpolated in straight lines between semitones.
int32_t BendPitch(int32_t range, int32_t note, int32_t bend);

class MpSynth {
 public:
  explicit MpSynth(MpWaveOut* output) : output_(output) {}
  virtual ~MpSynth();
  MpSynth(const MpSynth&) = delete;
  MpSynth& operator=(const MpSynth&) = delete;

  virtual bool FeedBytes(const uint8_t* bytes, int count);
  virtual bool ResetAll();
  virtual uint32_t GetTime();
  virtual void SetTickCallback(MpTickCallback function, void* argument, MpTickCallback* oldFunction,
                               void** oldArgument);
  virtual void SetMasterVolume(int32_t v);
  virtual void SetSynthVolume(int32_t v);

  bool LoadBank(const char* path);
  bool CreateVoices(int count);
  MpWaveOut* Output() const { return output_; }

  // Read-only views for tests and the player.
  const MpChannel& Channel(int c) const { return channels_[c]; }
  int VoiceCount() const { return voiceCount_; }
  // The index is not checked: it must be from 0 to VoiceCount() - 1.
  const MpVoice& Voice(int i) const { return voices_[i]; }
  const MpVoiceSlot& Slot(int i) const { return slots_[i]; }
  int32_t MasterGain() const { return masterGain_; }
  const MpBank& Bank() const { return bank_; }

  uint32_t status = 0;

 private:
  void DestroyVoices();
  void Dispatch();
  void ProgramChange(MpChannel& ch, int data);
  void NoteOff(int channel, int note);
  void NoteOn(int channel, int note, int velocity);
  void PitchBend(int channel, int value);
  void ControlChange(int channel, int controller, int value);
  void SystemExclusive();
  void GmReset();
  void Recompute();
  void ResetSlotsInPoolOrder();
  void MoveToHead(MpVoiceSlot* slot, int channel);

  // Must outlive the voices attached to it, because ~MpVoice calls DetachSource on it.
  MpWaveOut* output_;
  // Voices attach to the output by address, so they must not move while attached.
  std::unique_ptr<MpVoice[]> voices_;
  std::unique_ptr<MpVoiceSlot[]> slots_;
  int voiceCount_ = 0;
  MpChannel channels_[16];
  uint8_t message_[16]{};
  int messageCount_ = 0;
  MpBank bank_;
  int32_t masterGain_ = 128;
  int32_t masterVolume_ = 128;
  int32_t volume_ = 128;
};

}  // namespace ruk::midi
