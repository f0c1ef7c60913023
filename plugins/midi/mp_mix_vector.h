// The vector form of the busiest mixing loops, voices into a 16-bit stereo
// output: eight frames at once on processors with AVX2, the same values as
// the frame-by-frame loops.
#pragma once

#include <cstdint>

namespace ruk::midi {

// A run of frames of a looped voice that crosses no envelope stage and no
// loop end: the state the frame-by-frame loop steps.
struct MpStereo16Run {
  const int8_t* wave;
  uint64_t at;      // 32.32 position of the next frame
  uint64_t step;
  int32_t level;    // the envelope before the next frame's step
  int32_t rate;     // the envelope's step per frame
  int32_t volume;   // 0..127
  int32_t right;    // 128 - pan, 0..128
  bool window;      // steps of at most 4 samples, and 16 bytes readable at every sample
  bool tail;        // the last frames may be mixed as a partial block
};

// True when the vector loop may mix a voice: the figures are in the ranges
// above, where every intermediate value fits 32 bits, and four bytes can be
// read at every sample of the waveform (`poolBytes` from the waveform's
// first sample to the end of the pool). Sets `window` when the samples of
// four frames can be read as one 16-byte window, and `tail`.
bool Stereo16RunFits(MpStereo16Run& run, uint32_t length, uint64_t poolBytes);

// Mixes the run's frames in blocks of eight and advances `run` past them.
// Returns how many frames were mixed: all of them, or a multiple of eight
// when the last frames cannot be read as a block; 0 when the processor
// has no AVX2 or vector mixing is off.
int MixStereo16Blocks(MpStereo16Run& run, int32_t* out, int frames);

// The same with each frame's amplitude (level x volume >> 21, plus the
// tremolo) taken from `amplitude`, which holds `frames` rounded up to eight
// values, each within +-2^18.
int MixStereo16Listed(MpStereo16Run& run, const int32_t* amplitude, int32_t* out, int frames);

// A one-shot sample's frames: `volume` is its loudness (0..127), `level`
// and `rate` are not used, and the run must end before the sample's end
// (which stands for the waveform length in Stereo16RunFits).
int MixOneShotStereo16Blocks(MpStereo16Run& run, int32_t* out, int frames);

// Vector mixing is on where the processor allows it; tests turn it off to
// compare with the frame-by-frame loop.
void SetVectorMixing(bool on);
bool VectorMixing();

}  // namespace ruk::midi
