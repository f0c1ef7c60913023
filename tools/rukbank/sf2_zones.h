// Which sample zones of a SoundFont preset sound for a key and velocity,
// with the preset's and instrument's generators combined into the values
// the converter maps to bank records.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tools/rukbank/sf2_reader.h"

namespace ruk::rukbank {

struct Sf2Zone {
  std::array<int32_t, kGenCount> gen{};  // every generator's effective value
  uint32_t sample = 0;                   // index into the sample headers
  int keyLo = 0, keyHi = 127, velLo = 0, velHi = 127;
};

// Index of the preset with this bank and program number, or -1.
int FindPreset(const Sf2File& f, int bank, int program);

// The zones of preset `preset` that sound for `key` at `velocity`, in file
// order. Zones naming a missing instrument or sample are left out.
std::vector<Sf2Zone> ZonesFor(const Sf2File& f, size_t preset, int key, int velocity);

// The zone the converter uses for `key`: among the sounding zones at a
// moderate velocity, the one with a mono or left sample first. When no
// zone covers `key` and `searchNearby` is set, the nearest key that has
// one is used instead. False when the preset has no usable zone.
bool BestZone(const Sf2File& f, size_t preset, int key, bool searchNearby, Sf2Zone& out);

// The lowest and highest byte of a range generator's amount.
inline int RangeLo(int32_t amount) { return amount & 0xFF; }
inline int RangeHi(int32_t amount) { return (amount >> 8) & 0xFF; }

}  // namespace ruk::rukbank
