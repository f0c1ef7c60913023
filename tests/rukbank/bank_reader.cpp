/*
 * Reads a bank held in a string and then judges its contents. ParseBank walks the bytes once,
 * front to back, through a Cursor that does no bounds checks of its own, so each group of reads
 * follows a test that the bytes are there, and the first size that does not fit ends the parse
 * with a reason. BankProblems takes a bank that ParseBank accepted and checks the values inside
 * it, collecting broken rules instead of stopping at the first.
 */
#include "tests/rukbank/bank_reader.h"

namespace ruk::test {
namespace {

// The readers trust the caller to have asked Has or Left first. As long as that holds, pos_ stays
// at or below the size and the unsigned subtraction cannot wrap.
class Cursor {
 public:
  explicit Cursor(const std::string& b) : bytes_(b) {}
  bool Has(size_t n) const { return bytes_.size() - pos_ >= n; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  int16_t I16() {
    // The bytes are widened as unsigned so the low one cannot smear its sign over the high one; FF
    // FF still comes out as -1.
    auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes_[pos_]) | static_cast<uint8_t>(bytes_[pos_ + 1]) << 8);
    pos_ += 2;
    return v;
  }
  int8_t I8() { return static_cast<int8_t>(bytes_[pos_++]); }
  BankRecord Record() {
    BankRecord r;
    for (int32_t& f : r) f = static_cast<int32_t>(U32());
    return r;
  }
  size_t Left() const { return bytes_.size() - pos_; }

 private:
  // A reference, so the string must outlive the cursor.
  const std::string& bytes_;
  size_t pos_ = 0;
};

}  // namespace

bool ParseBank(const std::string& bytes, ReadBank& b, std::string& error) {
  Cursor c(bytes);
  // 9228 bytes: the magic and size word (8), 128 records of 18 words (9216) and two 16-bit counts
  // (4).
  if (!c.Has(8 + 128 * 72 + 4)) return error = "shorter than its fixed part", false;
  b.magic = bytes.substr(0, 4);
  c.U32();
  b.sizeWord = c.U32();
  if (b.magic != "MPF1") return error = "magic is " + b.magic, false;
  for (BankRecord& r : b.melodic) r = c.Record();
  b.drumCount = c.I16();
  b.setCount = c.I16();
  if (b.drumCount < 0 || b.setCount < 0) return error = "negative drum or set count", false;
  // There is one map more than setCount says, and the last 4 bytes are the waveform count. The
  // sign check above must come first, because a negative count would turn huge in this unsigned
  // sum.
  if (!c.Has(72ull * b.drumCount + 512ull * (b.setCount + 1) + 4)) return error = "drum part runs past the end", false;
  for (int i = 0; i < b.drumCount; ++i) b.drums.push_back(c.Record());
  for (int m = 0; m <= b.setCount; ++m) {
    std::array<uint32_t, 128> map;
    for (uint32_t& e : map) e = c.U32();
    b.maps.push_back(map);
  }
  b.waveCount = c.U32();
  // The size word leaves out the first 8 bytes of the file, and 9224 is the records (9216), the
  // two counts (4) and the waveform count (4). With 5 drums and one map, 9224 + 360 + 512 = 10096
  // is taken off and the rest is the length table plus the samples.
  int64_t p = static_cast<int64_t>(b.sizeWord) - 9224 - 72LL * b.drumCount - 512LL * (b.setCount + 1);
  if (p < 0 || static_cast<uint64_t>(p) > c.Left()) return error = "sample section size out of range", false;
  if (static_cast<uint64_t>(p) < 4ull * b.waveCount) return error = "sample section shorter than its length table", false;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < b.waveCount; ++i) {
    b.waveLengths.push_back(c.U32());
    sum += b.waveLengths.back();
  }
  // Summed in 64 bits so that large lengths cannot wrap into a match. Equality keeps the sample
  // reads below within the section.
  if (sum != static_cast<uint64_t>(p) - 4ull * b.waveCount) return error = "waveform lengths disagree with the section", false;
  for (uint32_t len : b.waveLengths) {
    std::vector<int8_t> w(len);
    for (int8_t& s : w) s = c.I8();
    b.waves.push_back(std::move(w));
  }
  // This table lies after the sample section and is not part of p, so it needs its own length
  // check.
  if (b.setCount >= 1) {
    if (!c.Has(512)) return error = "program-to-set table missing", false;
    b.hasProgramToSet = true;
    for (uint32_t& e : b.programToSet) e = c.U32();
  }
  b.trailingBytes = c.Left();
  return true;
}

std::vector<std::string> BankProblems(const ReadBank& b) {
  std::vector<std::string> problems;
  auto record = [&](const BankRecord& r, const std::string& what, int32_t id) {
    auto bad = [&](const std::string& why) { problems.push_back(what + ": " + why); };
    if (r[kId] != id) bad("id " + std::to_string(r[kId]));
    // Stops here because the next line indexes waveLengths with this number.
    if (r[kWaveform] < 0 || static_cast<uint32_t>(r[kWaveform]) >= b.waveCount) return bad("waveform out of range");
    uint32_t waveLength = b.waveLengths[r[kWaveform]];
    if (waveLength == 0) bad("empty waveform");
    if (r[kLength] < 0 || static_cast<uint32_t>(r[kLength]) > waveLength) bad("length beyond its waveform");
    // Compared as unsigned, so a negative period counts as huge and is reported too.
    if (static_cast<uint32_t>(r[kPeriod]) > static_cast<uint32_t>(r[kLength])) bad("period/end beyond length");
    // In a one-shot record these two fields must both be positive, and the loop, envelope and
    // tremolo rules below do not apply.
    if (r[kOneShot] != 0) {
      if (r[kLfoDepth] <= 0 || r[kLfoDepthStep] <= 0) bad("one-shot step not positive");
      return;
    }
    if (static_cast<uint32_t>(r[kLoopStart]) > static_cast<uint32_t>(r[kLength])) bad("loop start beyond length");
    if (r[kPeriod] < 1) bad("period below 1");
    for (int f : {kAttackRate, kDecay1Rate, kDecay2Rate, kDecay3Rate, kReleaseRate})
      if (r[f] % 2 != 0 || r[f] < 0) bad("rate field " + std::to_string(f) + " odd or negative");
    if (r[kAttackRate] < 4 || r[kReleaseRate] < 4) bad("attack or release rate below 4");
    for (int f : {kAttackLevel, kDecay1Level, kDecay2Level})
      if (r[f] < 0 || r[f] > (1 << 23)) bad("level field " + std::to_string(f) + " outside 0..2^23");
    if (r[kDecay1Level] > r[kAttackLevel] || r[kDecay2Level] > r[kDecay1Level]) bad("decay levels rise");
    if (r[kLfoRate] < 0 || r[kLfoRate] > 12) bad("lfoRate outside 0..12");
    if (r[kLfoDelay] < 0 || r[kLfoDepth] < 0 || r[kLfoDepth] > 0x1F0000 || r[kLfoDepthStep] <= 0)
      bad("tremolo fields out of range: delay " + std::to_string(r[kLfoDelay]) + " depth " + std::to_string(r[kLfoDepth]) + " step " + std::to_string(r[kLfoDepthStep]));
  };
  for (int i = 0; i < 128; ++i) record(b.melodic[i], "program " + std::to_string(i), i);
  for (size_t i = 0; i < b.drums.size(); ++i)
    record(b.drums[i], "drum " + std::to_string(i), static_cast<int32_t>(128 + i));
  for (size_t m = 0; m < b.maps.size(); ++m)
    for (uint32_t e : b.maps[m])
      if (e >= b.drums.size()) problems.push_back("map " + std::to_string(m) + " entry out of range");
  // setCount itself is a legal entry, since the maps are numbered 0 to setCount.
  if (b.hasProgramToSet)
    for (uint32_t e : b.programToSet)
      if (e > static_cast<uint32_t>(b.setCount)) problems.push_back("program-to-set entry out of range");
  if (b.trailingBytes != 0) problems.push_back(std::to_string(b.trailingBytes) + " bytes after the bank");
  return problems;
}

}  // namespace ruk::test
