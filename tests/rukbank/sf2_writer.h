// Writes small SoundFont 2 files for the converter's tests: samples,
// instruments made of zones, presets pointing at instruments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ruk::test {

struct Sf2TestSample {
  std::string name;
  std::vector<int16_t> data;
  uint32_t rate = 22050;
  uint8_t rootKey = 60;
  int8_t correction = 0;
  uint32_t loopStart = 0, loopEnd = 0;  // relative to the sample's start
};

// A zone: generator (operator, amount) pairs in the order they are stored.
// An instrument zone ends with sampleID (53), a preset zone with
// instrument (41); a first zone without it is the global zone.
using Sf2TestZone = std::vector<std::pair<uint16_t, uint16_t>>;

struct Sf2TestInstrument {
  std::string name;
  std::vector<Sf2TestZone> zones;
};

struct Sf2TestPreset {
  std::string name;
  uint16_t program = 0, bank = 0;
  std::vector<Sf2TestZone> zones;
};

struct Sf2TestFont {
  std::vector<Sf2TestSample> samples;
  std::vector<Sf2TestInstrument> instruments;
  std::vector<Sf2TestPreset> presets;
};

// The whole file, terminal records included.
std::string WriteSf2(const Sf2TestFont& font);

// A key or velocity range amount.
inline uint16_t Range(int lo, int hi) { return static_cast<uint16_t>(lo | hi << 8); }
inline uint16_t Signed(int v) { return static_cast<uint16_t>(static_cast<int16_t>(v)); }

}  // namespace ruk::test
