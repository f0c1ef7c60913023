// Turning a parsed SoundFont into an instrument bank: one looped (or
// play-once) wavetable record per General MIDI program, one-shot drum
// records with a map per drum kit, and the 8-bit waveforms they play.
#pragma once

#include <string>
#include <vector>

#include "tools/rukbank/mpf_bank.h"
#include "tools/rukbank/sf2_reader.h"

namespace ruk::rukbank {

// The rate the bank's rates and steps are counted in.
inline constexpr int kBankRate = 22050;

struct BuildOptions {
  int maxWaveRate = kBankRate;     // waveforms are stored at about this rate or below
  double maxPlayOnceSeconds = 3;   // melodic samples without a loop are cut here
  double maxDrumSeconds = 2;       // drum sounds are cut here (with a short fade)
};

struct BuildReport {
  int programsFromFont = 0;            // programs with a preset of their own
  int kits = 0;                        // drum kits converted
  int mappedDrumNotes = 0;             // notes of all kits that sound
  std::vector<std::string> notes;      // one line per substitution or skipped zone
};

// Builds the bank. Never fails: programs without a preset borrow one
// (reported in `report`), and an empty font gives a silent bank.
MpfBank BuildBank(const Sf2File& font, const BuildOptions& options, BuildReport& report);

}  // namespace ruk::rukbank
