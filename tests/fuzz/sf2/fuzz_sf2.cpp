// Fuzz target: arbitrary bytes through rukbank's SoundFont reader, and
// whatever it accepts through the bank builder and the bank encoder.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/rukbank/bank_builder.h"
#include "tools/rukbank/mpf_bank.h"
#include "tools/rukbank/sf2_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ruk::rukbank::Sf2File font;
  std::string error;
  if (!ruk::rukbank::ParseSf2({data, size}, font, error)) return 0;
  ruk::rukbank::BuildReport report;
  ruk::rukbank::MpfBank bank = ruk::rukbank::BuildBank(font, ruk::rukbank::BuildOptions{}, report);
  std::vector<uint8_t> file;
  if (!ruk::rukbank::EncodeMpf(bank, file, error)) __builtin_trap();  // a built bank always encodes
  // The loader would clamp these and change the sound: the builder never
  // writes them.
  for (const ruk::rukbank::MpfRecord& r : bank.melodic)
    if (r.period < 1 || r.period > r.length || r.loopStart > r.length ||
        static_cast<size_t>(r.length) > bank.waveforms[r.waveform].size())
      __builtin_trap();
  for (const ruk::rukbank::MpfRecord& r : bank.drums)
    if (r.period > r.length || static_cast<size_t>(r.length) > bank.waveforms[r.waveform].size()) __builtin_trap();
  return 0;
}
