/*
 * Serialises an instrument bank into its file bytes, least significant byte first. The whole bank
 * is checked before any output is produced, so the writing steps can narrow counts and emit
 * indices without further tests. The size is then worked out in 64 bits and compared with the
 * signed 32-bit limit. After that the sections are appended in a fixed order, each through the
 * small put helpers, and a change to that order or to a record's width has to be matched in the
 * size calculation.
 */
#include "tools/rukbank/mpf_bank.h"

#include <limits>

namespace ruk::rukbank {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The order of this list is the layout in the file: 18 fields of 4 bytes make the 72 bytes that
// the size calculation counts per record. Negative values are stored in two's complement.
void PutRecord(std::vector<uint8_t>& out, const MpfRecord& r) {
  for (int32_t v : {r.attackRate, r.attackLevel, r.decay1Rate, r.decay1Level, r.decay2Rate, r.decay2Level,
                    r.decay3Rate, r.releaseRate, r.lfoDelay, r.lfoDepth, r.lfoDepthStep, r.lfoRate, r.oneShot,
                    r.period, r.length, r.waveform, r.loopStart, r.id})
    PutU32(out, static_cast<uint32_t>(v));
}

// With no waveforms at all, even the default number 0 is out of range, so a bank without waveforms
// is refused through its melodic records.
bool CheckRecord(const MpfRecord& r, size_t waveCount, const char* what, std::string& error) {
  if (r.waveform < 0 || static_cast<size_t>(r.waveform) >= waveCount) {
    error = std::string(what) + " names waveform " + std::to_string(r.waveform) + " of " + std::to_string(waveCount);
    return false;
  }
  return true;
}

bool CheckBank(const MpfBank& bank, std::string& error) {
  if (bank.drumMaps.empty() || bank.drums.empty()) {
    error = "the bank has no drum map or no drum record";
    return false;
  }
  // Both counts are stored in 16 bits. The map count is stored less one, which is why 32768 maps
  // are allowed and, like 32767 drum records, end up as 32767.
  if (bank.drums.size() > 32767 || bank.drumMaps.size() > 32768) {
    error = "too many drum records or drum maps";
    return false;
  }
  for (const auto& w : bank.waveforms)
    if (w.empty()) {
      error = "the bank holds an empty waveform";
      return false;
    }
  for (const MpfRecord& r : bank.melodic)
    if (!CheckRecord(r, bank.waveforms.size(), "a melodic record", error)) return false;
  for (const MpfRecord& r : bank.drums)
    if (!CheckRecord(r, bank.waveforms.size(), "a drum record", error)) return false;
  // Map entries are positions in the drum list, counted from 0, not the record ids that start at
  // 128.
  for (const auto& map : bank.drumMaps)
    for (uint32_t entry : map)
      if (entry >= bank.drums.size()) {
        error = "a drum map entry is out of range";
        return false;
      }
  // With a single map the table is not written, so its contents are not checked either.
  if (bank.drumMaps.size() > 1)
    for (uint32_t kit : bank.programToKit)
      if (kit >= bank.drumMaps.size()) {
        error = "a program-to-kit entry is out of range";
        return false;
      }
  return true;
}

}  // namespace

bool EncodeMpf(const MpfBank& bank, std::vector<uint8_t>& out, std::string& error) {
  if (!CheckBank(bank, error)) return false;
  uint64_t sampleSection = 4ull * bank.waveforms.size();
  for (const auto& w : bank.waveforms) sampleSection += w.size();
  // The size word counts what follows it up to the last sample byte, leaving out the
  // program-to-kit table. One drum record, one map and one waveform of 100 samples give 9224 + 72
  // + 512 + 4 + 100 = 9912, in a file of 9920 bytes with the magic and the size word itself.
  uint64_t sizeWord = kMpfHeadBytes + 72ull * bank.drums.size() + 512ull * bank.drumMaps.size() + sampleSection;
  if (sizeWord > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    error = "the bank would be larger than 2 GiB";
    return false;
  }
  // Both refusals come before this line, so a failed call leaves the caller's buffer untouched.
  out.clear();
  out.reserve(sizeWord + 16 + 512);
  for (char c : {'M', 'P', 'F', '1'}) out.push_back(static_cast<uint8_t>(c));
  PutU32(out, static_cast<uint32_t>(sizeWord));
  // Ids follow the record's place: programs 0..127, then 128 + i per drum.
  for (size_t i = 0; i < bank.melodic.size(); ++i) {
    // The bank is const and its own id values are ignored, so the id is set on a copy.
    MpfRecord r = bank.melodic[i];
    r.id = static_cast<int32_t>(i);
    PutRecord(out, r);
  }
  PutU16(out, static_cast<uint16_t>(bank.drums.size()));
  PutU16(out, static_cast<uint16_t>(bank.drumMaps.size() - 1));
  for (size_t i = 0; i < bank.drums.size(); ++i) {
    MpfRecord r = bank.drums[i];
    r.id = static_cast<int32_t>(128 + i);
    PutRecord(out, r);
  }
  for (const auto& map : bank.drumMaps)
    for (uint32_t entry : map) PutU32(out, entry);
  PutU32(out, static_cast<uint32_t>(bank.waveforms.size()));
  // All the lengths come before any sample data, so the start of a waveform is found by adding up
  // the lengths before it.
  for (const auto& w : bank.waveforms) PutU32(out, static_cast<uint32_t>(w.size()));
  for (const auto& w : bank.waveforms)
    for (int8_t s : w) out.push_back(static_cast<uint8_t>(s));
  // This table is present exactly when the stored "maps less one" count is not zero.
  if (bank.drumMaps.size() > 1)
    for (uint32_t kit : bank.programToKit) PutU32(out, kit);
  return true;
}

}  // namespace ruk::rukbank
