// The instrument bank as rukbank builds it, and its "MPF1" file form: 128
// melodic records, drum records with one map per drum kit, the 8-bit
// waveforms and, with more than one kit, the program-to-kit table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ruk::rukbank {

// One 72-byte instrument record, field by field.
struct MpfRecord {
  int32_t attackRate = 4, attackLevel = 0;
  int32_t decay1Rate = 0, decay1Level = 0;
  int32_t decay2Rate = 0, decay2Level = 0;
  int32_t decay3Rate = 0, releaseRate = 4;
  int32_t lfoDelay = 0, lfoDepth = 0, lfoDepthStep = 0, lfoRate = 0;
  int32_t oneShot = 0, period = 0, length = 0, waveform = 0;
  int32_t loopStart = 0, id = 0;
};

struct MpfBank {
  std::array<MpfRecord, 128> melodic{};
  std::vector<MpfRecord> drums;
  std::vector<std::array<uint32_t, 128>> drumMaps;  // at least one
  std::vector<std::vector<int8_t>> waveforms;       // each at least one sample
  std::array<uint32_t, 128> programToKit{};         // written only with two kits or more
};

// Size of the fixed part before the drum records, as the size word counts it.
inline constexpr uint32_t kMpfHeadBytes = 8 + 128 * 72;

// The file bytes of `bank`. False (with a reason) when the bank breaks the
// format's limits: no drum map, a map or program entry out of range, an
// empty waveform, a waveform number out of range, or a file over 2 GiB.
bool EncodeMpf(const MpfBank& bank, std::vector<uint8_t>& out, std::string& error);

}  // namespace ruk::rukbank
