// The tests' own reading of an instrument bank file, written from the file
// layout and independent of rukbank's writer, and the checks a bank must
// pass before the Midi plug-in can play it safely.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ruk::test {

enum BankField {
  kAttackRate, kAttackLevel, kDecay1Rate, kDecay1Level, kDecay2Rate, kDecay2Level, kDecay3Rate,
  kReleaseRate, kLfoDelay, kLfoDepth, kLfoDepthStep, kLfoRate, kOneShot, kPeriod, kLength,
  kWaveform, kLoopStart, kId,
};

using BankRecord = std::array<int32_t, 18>;

struct ReadBank {
  std::string magic;
  uint32_t sizeWord = 0;
  std::array<BankRecord, 128> melodic{};
  int16_t drumCount = 0, setCount = 0;
  std::vector<BankRecord> drums;
  std::vector<std::array<uint32_t, 128>> maps;
  uint32_t waveCount = 0;
  std::vector<uint32_t> waveLengths;
  std::vector<std::vector<int8_t>> waves;
  bool hasProgramToSet = false;
  std::array<uint32_t, 128> programToSet{};
  size_t trailingBytes = 0;  // bytes after everything the layout names
};

// Reads `bytes` as a bank file; false with a reason when it is short or
// its sizes disagree.
bool ParseBank(const std::string& bytes, ReadBank& bank, std::string& error);

// Every rule a playable bank keeps; one line per broken rule.
std::vector<std::string> BankProblems(const ReadBank& bank);

}  // namespace ruk::test
