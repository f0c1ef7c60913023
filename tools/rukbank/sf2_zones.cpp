#include "tools/rukbank/sf2_zones.h"

#include <cstdlib>

namespace ruk::rukbank {
namespace {

constexpr int32_t kFullRange = 0x7F00;  // lo 0, hi 127

// The generator values a zone starts from when nothing sets them.
std::array<int32_t, kGenCount> DefaultGenerators() {
  std::array<int32_t, kGenCount> g{};
  g[8] = 13500;  // initial filter cut-off
  for (int op : {21, 23, 25, 26, 27, 28, 30, 33, 34, 35, 36, 38}) g[op] = -12000;  // delays and times
  g[kGenKeyRange] = kFullRange;
  g[kGenVelRange] = kFullRange;
  g[kGenKeynum] = -1;
  g[kGenVelocity] = -1;
  g[kGenScaleTuning] = 100;
  g[kGenOverridingRootKey] = -1;
  return g;
}

// Ranges keep their two bytes; every other amount is a signed word.
int32_t Amount(const Sf2Generator& g) {
  if (g.op == kGenKeyRange || g.op == kGenVelRange) return g.amount;
  if (g.op == kGenInstrument || g.op == kGenSampleId) return g.amount;
  return static_cast<int16_t>(g.amount);
}

// Generators a preset zone may not change: sample addresses, the sample and
// its playback modes, and fixed key or velocity.
bool PresetMayAdd(uint16_t op) {
  switch (op) {
    case 0: case 1: case 2: case 3: case 4: case 12: case 45: case 50:
    case kGenKeynum: case kGenVelocity: case kGenSampleId: case kGenSampleModes:
    case kGenExclusiveClass: case kGenOverridingRootKey: case kGenKeyRange: case kGenVelRange:
    case kGenInstrument:
      return false;
    default:
      return true;
  }
}

struct RawZone {
  std::vector<Sf2Generator> gens;
  bool HasLast(uint16_t op) const { return !gens.empty() && gens.back().op == op; }
};

// The zones of header i of a table whose bag and generator indices the
// reader has checked.
template <typename Header>
std::vector<RawZone> RawZones(const std::vector<Header>& headers, size_t i, const std::vector<Sf2Bag>& bags,
                              const std::vector<Sf2Generator>& gens) {
  std::vector<RawZone> zones;
  for (size_t b = headers[i].bagIndex; b < headers[i + 1].bagIndex; ++b) {
    RawZone z;
    for (size_t g = bags[b].genIndex; g < bags[b + 1].genIndex; ++g) z.gens.push_back(gens[g]);
    zones.push_back(std::move(z));
  }
  return zones;
}

void Apply(const RawZone& z, std::array<int32_t, kGenCount>& values) {
  for (const Sf2Generator& g : z.gens)
    if (g.op < kGenCount) values[g.op] = Amount(g);
}

bool InRange(int32_t range, int value) { return value >= RangeLo(range) && value <= RangeHi(range); }

bool Covers(const std::array<int32_t, kGenCount>& v, int key, int velocity) {
  return InRange(v[kGenKeyRange], key) && InRange(v[kGenVelRange], velocity);
}

// Zone lists begin with an optional global zone: the first zone, when it
// does not end with the generator that names its target.
void SplitGlobal(std::vector<RawZone>& zones, uint16_t targetOp, RawZone& global) {
  if (!zones.empty() && !zones.front().HasLast(targetOp)) {
    global = zones.front();
    zones.erase(zones.begin());
  }
}

void AddInstrumentZones(const Sf2File& f, size_t inst, const std::array<int32_t, kGenCount>& presetValues,
                        int key, int velocity, std::vector<Sf2Zone>& out) {
  std::vector<RawZone> zones = RawZones(f.instruments, inst, f.instrumentBags, f.instrumentGens);
  RawZone global;
  SplitGlobal(zones, kGenSampleId, global);
  for (const RawZone& z : zones) {
    if (!z.HasLast(kGenSampleId)) continue;
    Sf2Zone r;
    r.gen = DefaultGenerators();
    Apply(global, r.gen);
    Apply(z, r.gen);
    if (!Covers(r.gen, key, velocity)) continue;
    uint32_t sample = static_cast<uint32_t>(r.gen[kGenSampleId]);
    if (sample + 1 >= f.sampleHeaders.size()) continue;
    if ((f.sampleHeaders[sample].sampleType & 0x8000) != 0) continue;  // ROM sample
    for (int op = 0; op < kGenCount; ++op)
      if (PresetMayAdd(static_cast<uint16_t>(op))) r.gen[op] += presetValues[op];
    r.sample = sample;
    r.keyLo = RangeLo(r.gen[kGenKeyRange]);
    r.keyHi = RangeHi(r.gen[kGenKeyRange]);
    r.velLo = RangeLo(r.gen[kGenVelRange]);
    r.velHi = RangeHi(r.gen[kGenVelRange]);
    out.push_back(r);
  }
}

int TypeRank(uint16_t sampleType) {
  switch (sampleType & 0x7FFF) {
    case 1: return 0;  // mono
    case 4: return 1;  // left
    default: return 2;
  }
}

}  // namespace

int FindPreset(const Sf2File& f, int bank, int program) {
  for (size_t i = 0; i + 1 < f.presets.size(); ++i)
    if (f.presets[i].bank == bank && f.presets[i].program == program) return static_cast<int>(i);
  return -1;
}

std::vector<Sf2Zone> ZonesFor(const Sf2File& f, size_t preset, int key, int velocity) {
  std::vector<Sf2Zone> out;
  if (preset + 1 >= f.presets.size()) return out;
  std::vector<RawZone> zones = RawZones(f.presets, preset, f.presetBags, f.presetGens);
  RawZone global;
  SplitGlobal(zones, kGenInstrument, global);
  for (const RawZone& z : zones) {
    if (!z.HasLast(kGenInstrument)) continue;
    // Preset values are offsets added to the instrument's; ranges narrow.
    std::array<int32_t, kGenCount> values{};
    values[kGenKeyRange] = kFullRange;
    values[kGenVelRange] = kFullRange;
    Apply(global, values);
    Apply(z, values);
    if (!Covers(values, key, velocity)) continue;
    size_t inst = static_cast<uint16_t>(values[kGenInstrument]);
    if (inst + 1 >= f.instruments.size()) continue;
    AddInstrumentZones(f, inst, values, key, velocity, out);
  }
  return out;
}

bool BestZone(const Sf2File& f, size_t preset, int key, bool searchNearby, Sf2Zone& out) {
  const int maxDistance = searchNearby ? 127 : 0;
  for (int d = 0; d <= maxDistance; ++d) {
    for (int k : {key + d, key - d}) {
      if (k < 0 || k > 127) continue;
      for (int velocity : {100, 127, 64, 1}) {
        std::vector<Sf2Zone> zones = ZonesFor(f, preset, k, velocity);
        if (zones.empty()) continue;
        const Sf2Zone* best = &zones.front();
        for (const Sf2Zone& z : zones)
          if (TypeRank(f.sampleHeaders[z.sample].sampleType) < TypeRank(f.sampleHeaders[best->sample].sampleType))
            best = &z;
        out = *best;
        return true;
      }
    }
  }
  return false;
}

}  // namespace ruk::rukbank
