// Reading SoundFont 2 files: the RIFF "sfbk" form with its sample data and
// the nine preset-data tables. The reader keeps the raw tables and checks
// every size and index against the data it was given, so the rest of the
// converter never reads outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ruk::rukbank {

// Generator operators the converter uses (SoundFont 2.04 numbering).
enum Sf2Gen : uint16_t {
  kGenStartAddrsOffset = 0,
  kGenEndAddrsOffset = 1,
  kGenStartloopAddrsOffset = 2,
  kGenEndloopAddrsOffset = 3,
  kGenStartAddrsCoarseOffset = 4,
  kGenModLfoToPitch = 5,
  kGenVibLfoToPitch = 6,
  kGenEndAddrsCoarseOffset = 12,
  kGenModLfoToVolume = 13,
  kGenDelayModLfo = 21,
  kGenFreqModLfo = 22,
  kGenDelayVibLfo = 23,
  kGenFreqVibLfo = 24,
  kGenDelayVolEnv = 33,
  kGenAttackVolEnv = 34,
  kGenHoldVolEnv = 35,
  kGenDecayVolEnv = 36,
  kGenSustainVolEnv = 37,
  kGenReleaseVolEnv = 38,
  kGenInstrument = 41,
  kGenKeyRange = 43,
  kGenVelRange = 44,
  kGenStartloopAddrsCoarseOffset = 45,
  kGenKeynum = 46,
  kGenVelocity = 47,
  kGenInitialAttenuation = 48,
  kGenEndloopAddrsCoarseOffset = 50,
  kGenCoarseTune = 51,
  kGenFineTune = 52,
  kGenSampleId = 53,
  kGenSampleModes = 54,
  kGenScaleTuning = 56,
  kGenExclusiveClass = 57,
  kGenOverridingRootKey = 58,
  kGenCount = 61,
};

struct Sf2Generator {
  uint16_t op = 0;
  uint16_t amount = 0;  // raw: signed, unsigned or a lo/hi byte range
};

struct Sf2Bag {
  uint16_t genIndex = 0;
};

struct Sf2Preset {
  std::string name;
  uint16_t program = 0;
  uint16_t bank = 0;
  uint16_t bagIndex = 0;
};

struct Sf2Instrument {
  std::string name;
  uint16_t bagIndex = 0;
};

struct Sf2Sample {
  std::string name;
  uint32_t start = 0, end = 0, loopStart = 0, loopEnd = 0;
  uint32_t sampleRate = 0;
  uint8_t originalPitch = 60;
  int8_t pitchCorrection = 0;
  uint16_t sampleType = 0;
};

// The parsed file. The tables keep their terminal records, so the zones of
// entry i run from bagIndex[i] to bagIndex[i + 1]; the reader has checked
// that those indices are in order and in range.
struct Sf2File {
  std::string bankName;
  std::vector<int16_t> samples;  // the "smpl" chunk, 16-bit mono
  std::vector<Sf2Preset> presets;
  std::vector<Sf2Bag> presetBags;
  std::vector<Sf2Generator> presetGens;
  std::vector<Sf2Instrument> instruments;
  std::vector<Sf2Bag> instrumentBags;
  std::vector<Sf2Generator> instrumentGens;
  std::vector<Sf2Sample> sampleHeaders;
};

// Parses `bytes`. On failure returns false and puts a one-line reason in
// `error`; `out` is then unspecified. Never reads outside `bytes`.
bool ParseSf2(std::span<const uint8_t> bytes, Sf2File& out, std::string& error);

}  // namespace ruk::rukbank
