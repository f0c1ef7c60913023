// The instrument bank file ("MPF0" / "MPF1"): 128 melodic records, drum
// records with their note maps, and the 8-bit waveforms they play.
#pragma once

#include <cstdint>
#include <vector>

#include "mp_common.h"

namespace ruk::midi {

// A drum map entry that names no drum record: the note is dropped.
inline constexpr uint32_t kNoDrum = 0xFFFFFFFF;

struct MpBank {
  MpInstrument melodic[128]{};
  uint32_t programToSet[128]{};      // drum map of each program on a drum channel
  std::vector<MpInstrument> drums;   // drum records
  std::vector<uint32_t> drumMaps;    // (sets + 1) x 128 drum record indexes
  std::vector<int8_t> pool;          // lengths table, then each waveform and a spare byte
  bool Loaded() const { return !pool.empty(); }
  void Clear();
  // The drum record for `note` when the channel's program is `program`, or
  // null when the map names none.
  const MpInstrument* Drum(int program, int note) const;
};

// Clears a record's out-of-range fields the way every record is read.
void NormaliseInstrument(MpInstrument& record);

// Reads the bank file into `bank`. Returns 0 or the failure status
// (kStatusOpen, kStatusRead, kStatusBadMagic, kStatusNoMemory).
uint32_t LoadBank(const char* path, MpBank& bank);

}  // namespace ruk::midi
