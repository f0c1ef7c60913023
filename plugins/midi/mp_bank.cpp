// Loading an instrument bank. The layout is fixed by the file format; the
// checks beyond it (waveform numbers, drum map entries, program-to-set
// entries, the waveform length table) keep every later read inside the
// sample pool.
#include "mp_bank.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace ruk::midi {
namespace {

constexpr uint32_t kHeaderBytes = 9224;  // magic, size, 128 x 72, D, S
constexpr size_t kMapBytes = 512;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool ReadExact(FILE* f, void* into, size_t bytes) {
  return bytes == 0 || std::fread(into, 1, bytes, f) == bytes;
}

uint32_t U32At(const int8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads one record of `recordSize` bytes over `record`, whose loopStart and
// id were preset for the shorter "MPF0" records.
bool ReadRecord(FILE* f, MpInstrument& record, size_t recordSize, int32_t id) {
  record.loopStart = 0;
  record.id = id;
  if (!ReadExact(f, &record, recordSize)) return false;
  NormaliseInstrument(record);
  return true;
}

// Gives every waveform one spare byte after it (see LoadBank); `lengths`
// are the waveform lengths, `first` the offset of waveform 0.
void SpreadWaveforms(std::vector<int8_t>& pool, const std::vector<uint32_t>& lengths,
                     const std::vector<size_t>& places, size_t first) {
  size_t n = lengths.size();
  // Move from the last waveform down so nothing is overwritten early.
  for (size_t k = n; k-- > 0;) {
    size_t oldPlace = first + (places[k] - first) - k;
    std::memmove(&pool[places[k]], &pool[oldPlace], lengths[k]);
  }
  for (size_t k = 0; k < n; ++k) {
    size_t spare = places[k] + lengths[k];
    pool[spare] = (k + 1 < n) ? pool[places[k + 1]] : 0;
  }
}

}  // namespace

void MpBank::Clear() {
  drums.clear();
  drums.shrink_to_fit();
  drumMaps.clear();
  drumMaps.shrink_to_fit();
  pool.clear();
  pool.shrink_to_fit();
}

const MpInstrument* MpBank::Drum(int program, int note) const {
  uint32_t set = programToSet[program & 127];
  uint32_t index = drumMaps[set * 128 + (note & 127)];
  return index < drums.size() ? &drums[index] : nullptr;
}

void NormaliseInstrument(MpInstrument& r) {
  for (int32_t* rate : {&r.attackRate, &r.decay1Rate, &r.decay2Rate, &r.decay3Rate, &r.releaseRate})
    *rate &= ~1;
  if (r.attackRate < 4) r.attackRate = 4;
  if (r.releaseRate < 4) r.releaseRate = 4;
  for (int32_t* level : {&r.attackLevel, &r.decay1Level, &r.decay2Level})
    if (*level < 0) *level = 0;
  if (static_cast<uint32_t>(r.loopStart) > static_cast<uint32_t>(r.length)) r.loopStart = r.length;
  if (static_cast<uint32_t>(r.period) > static_cast<uint32_t>(r.length)) r.period = r.length;
  if (r.lfoRate < 0) r.lfoRate = 0;
  if (r.lfoRate > 12) r.lfoRate = 12;
}

uint32_t LoadBank(const char* path, MpBank& bank) try {
  bank.Clear();
  File f(std::fopen(path, "rb"));
  if (!f) return kStatusOpen;

  char magic[4];
  uint32_t total = 0;
  if (!ReadExact(f.get(), magic, 4) || !ReadExact(f.get(), &total, 4)) return kStatusRead;
  size_t recordSize;
  if (std::memcmp(magic, "MPF0", 4) == 0) recordSize = 64;
  else if (std::memcmp(magic, "MPF1", 4) == 0) recordSize = 72;
  else return kStatusBadMagic;

  for (int i = 0; i < 128; ++i)
    if (!ReadRecord(f.get(), bank.melodic[i], recordSize, i)) return kStatusRead;

  int16_t drumCount = 0, setCount = 0;
  if (!ReadExact(f.get(), &drumCount, 2) || !ReadExact(f.get(), &setCount, 2)) return kStatusRead;
  std::memset(bank.programToSet, 0, sizeof bank.programToSet);
  // Negative counts would size the blocks from garbage: the file is refused.
  if (drumCount < 0 || setCount < 0) return kStatusRead;
  bank.drums.assign(static_cast<size_t>(drumCount), MpInstrument{});
  bank.drumMaps.assign(static_cast<size_t>(setCount + 1) * 128, 0);
  for (int i = 0; i < drumCount; ++i)
    if (!ReadRecord(f.get(), bank.drums[i], recordSize, 128 + i)) return kStatusRead;
  if (!ReadExact(f.get(), bank.drumMaps.data(), bank.drumMaps.size() * 4)) return kStatusRead;

  uint32_t waveCount = 0;
  if (!ReadExact(f.get(), &waveCount, 4)) return kStatusRead;
  int64_t sampleBytes = static_cast<int64_t>(total) - kHeaderBytes - 72 * int64_t{drumCount} -
                        static_cast<int64_t>(kMapBytes) * (setCount + 1);
  // The pool must hold the lengths table; a size word that says otherwise
  // (or more than the file holds) fails the read.
  if (sampleBytes < 0 || sampleBytes < 4 * int64_t{waveCount}) return kStatusRead;
  long here = std::ftell(f.get());
  if (here < 0 || std::fseek(f.get(), 0, SEEK_END) != 0) return kStatusRead;
  long end = std::ftell(f.get());
  if (end < 0 || sampleBytes > end - here || std::fseek(f.get(), here, SEEK_SET) != 0) return kStatusRead;

  bank.pool.assign(static_cast<size_t>(sampleBytes) + waveCount, 0);
  if (!ReadExact(f.get(), bank.pool.data(), static_cast<size_t>(sampleBytes))) return kStatusRead;
  if (setCount >= 1 && !ReadExact(f.get(), bank.programToSet, sizeof bank.programToSet)) return kStatusRead;

  // The lengths must fit the section they describe.
  size_t first = 4 * size_t{waveCount};
  std::vector<uint32_t> lengths(waveCount);
  std::vector<size_t> places(waveCount);
  uint64_t sum = 0;
  for (uint32_t k = 0; k < waveCount; ++k) {
    lengths[k] = U32At(&bank.pool[4 * k]);
    places[k] = first + sum + k;
    sum += lengths[k];
  }
  if (first + sum > static_cast<uint64_t>(sampleBytes)) return kStatusRead;
  SpreadWaveforms(bank.pool, lengths, places, first);

  // Records that name a waveform the file lacks are refused; a record
  // longer than its waveform is cut to it, so playing never leaves it.
  auto bindWaveform = [&](MpInstrument& r) {
    uint32_t n = static_cast<uint32_t>(r.waveform);
    if (n >= waveCount) return false;
    if (static_cast<uint32_t>(r.length) > lengths[n]) {
      r.length = static_cast<int32_t>(lengths[n]);
      NormaliseInstrument(r);
    }
    r.waveform = static_cast<int32_t>(places[n]);
    return true;
  };
  for (MpInstrument& r : bank.melodic) {
    uint32_t n = static_cast<uint32_t>(r.waveform);
    if (!bindWaveform(r)) return kStatusRead;
    size_t spare = places[n] + lengths[n];
    bank.pool[spare] = static_cast<uint32_t>(r.loopStart) < lengths[n]
                           ? bank.pool[places[n] + static_cast<uint32_t>(r.loopStart)]
                           : 0;
  }
  for (MpInstrument& r : bank.drums)
    if (!bindWaveform(r)) return kStatusRead;

  // Map entries past the drum records play nothing; sets past the maps use map 0.
  for (uint32_t& entry : bank.drumMaps)
    if (entry >= bank.drums.size()) entry = kNoDrum;
  for (uint32_t& set : bank.programToSet)
    if (set > static_cast<uint32_t>(setCount)) set = 0;
  return 0;
} catch (const std::bad_alloc&) {
  return kStatusNoMemory;
}

}  // namespace ruk::midi
