// Shared records of the Midi plug-in: status codes, the instrument record
// and the two fixed tables (note frequencies and the tremolo wave).
#pragma once

#include <cstdint>

namespace ruk::midi {

// The last failure of a synthesizer, player or output (0 = none).
inline constexpr uint32_t kStatusNoBank = 0x80000000;     // also: a seek failed
inline constexpr uint32_t kStatusBadFormat = 0x80000001;  // also: attaching a source failed
inline constexpr uint32_t kStatusDevice = 0x80000003;
inline constexpr uint32_t kStatusNoMemory = 0x80000004;
inline constexpr uint32_t kStatusOpen = 0x80000005;
inline constexpr uint32_t kStatusRead = 0x80000006;
inline constexpr uint32_t kStatusBadMagic = 0x8000000A;

// One instrument, 18 words in file order. Rates, steps and lfoDelay are per
// frame at 22050 frames per second. For a one-shot sample lfoDepth and
// lfoDepthStep hold the release and note-on playback steps (16.16) and
// period the end position.
struct MpInstrument {
  int32_t attackRate;
  int32_t attackLevel;
  int32_t decay1Rate;
  int32_t decay1Level;
  int32_t decay2Rate;
  int32_t decay2Level;
  int32_t decay3Rate;
  int32_t releaseRate;
  int32_t lfoDelay;
  int32_t lfoDepth;
  int32_t lfoDepthStep;
  int32_t lfoRate;
  int32_t oneShot;
  int32_t period;
  int32_t length;
  int32_t waveform;  // after loading: the waveform's place in the sample pool
  int32_t loopStart;
  int32_t id;
};
static_assert(sizeof(MpInstrument) == 72);

// freq[n]: the pitch of note n in 1/128 Hz.
const int32_t* FrequencyTable();
// sine[i] = floor(-127 cos(2 pi i / 256)): the tremolo wave.
const int32_t* SineTable();

}  // namespace ruk::midi
