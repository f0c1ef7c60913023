// Sound sources and voices. A voice plays one note of one instrument into
// the output's mix buffer: a looped wavetable with a five-stage envelope
// and a tremolo, or a one-shot sample. All arithmetic is integer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp_common.h"

namespace ruk::midi {

class MpWaveOut;

// Base of every object in the output's source list.
class MpSoundSource {
 public:
  using MixRoutine = void (*)(MpSoundSource* self, int32_t* mix, int frames);

  MpSoundSource() = default;
  virtual ~MpSoundSource();
  MpSoundSource(const MpSoundSource&) = delete;
  MpSoundSource& operator=(const MpSoundSource&) = delete;

  virtual void MixMono8(int32_t* mix, int frames) {}
  virtual void MixStereo8(int32_t* mix, int frames) {}
  virtual void MixMono16(int32_t* mix, int frames) {}
  virtual void MixStereo16(int32_t* mix, int frames) {}
  virtual bool Attach(MpWaveOut* output);
  virtual void StartSource(int32_t loop) { loop_ = loop; stopRequest = 0; }
  virtual void StopSource() { stopRequest = 1; }
  // True while mixing would add sound (the output renders a file at full
  // speed only while something sounds or a song plays).
  virtual bool Sounding() const { return false; }

  void Mix(int32_t* mix, int frames) { mixRoutine(this, mix, frames); }
  void ClearLoop() { loop_ = 0; }

  uint32_t status = 0;
  MpWaveOut* output = nullptr;
  int32_t rate = 11025;
  int32_t bits = 8;
  int32_t channels = 1;
  int32_t pan = 64;
  uint8_t stopRequest = 0;
  MpSoundSource* prev = nullptr;
  MpSoundSource* next = nullptr;
  bool linked = false;  // in an output's list
  MixRoutine mixRoutine = &Silent;

 protected:
  static void Silent(MpSoundSource*, int32_t*, int) {}
  int32_t loop_ = 0;
};

class MpVoice : public MpSoundSource {
 public:
  MpVoice();
  ~MpVoice() override;

  void MixMono8(int32_t* mix, int frames) override;
  void MixStereo8(int32_t* mix, int frames) override;
  void MixMono16(int32_t* mix, int frames) override;
  void MixStereo16(int32_t* mix, int frames) override;
  bool Attach(MpWaveOut* output) override;
  bool Sounding() const override;

  // The sample pool the instruments' waveform places refer to.
  void SetPool(const int8_t* pool, size_t bytes) {
    pool_ = pool;
    poolBytes_ = bytes;
  }
  void SetInstrument(const MpInstrument& instrument);
  bool NoteOn(int32_t frequency);
  bool SetPitch(int32_t frequency);
  void Release();
  void Kill();
  void SetSustain(bool on);
  void SetVoiceVolume(uint32_t v) { volume = v > 127 ? 127 : static_cast<int32_t>(v); }

  MpInstrument instrument{};
  int32_t volume = 64;
  int32_t stage = 0;  // envelope stage; for a one-shot the playback step (16.16)
  int32_t level = 0;
  int32_t envRate = 0;
  int32_t target = 0;
  uint32_t fraction = 0;
  uint32_t position = 0;
  uint32_t lfoPhaseStep = 0;
  uint64_t step = 0;
  int32_t lfoCounter = 0;
  int32_t lfoDepthNow = 0;
  int32_t depthTarget = 0;
  int32_t modDepth = 0;
  uint8_t sustain = 0;
  uint8_t active = 0;
  uint8_t noteOn = 0;

 private:
  template <int Kind> friend struct LoopedMixer;
  template <int Kind> friend struct OneShotMixer;
  bool NextStage();
  void EndVoice();
  void ChooseMixRoutine();
  uint64_t StepFor(int32_t frequency) const;

  const int8_t* pool_ = nullptr;
  size_t poolBytes_ = 0;
};

}  // namespace ruk::midi
