// Instrument bank files (a synthetic bank of a sine, a square and noise,
// or any records a caller wants), standard MIDI files and RMID wrappers, as
// the tests and the benchmark write them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "mp_common.h"

namespace ruk::test::midi {

using ruk::midi::MpInstrument;

// ---- Banks ----------------------------------------------------------------

struct BankLayout {
  std::string magic = "MPF1";
  std::vector<MpInstrument> melodic = std::vector<MpInstrument>(128);
  std::vector<MpInstrument> drums;
  std::vector<std::vector<uint32_t>> maps = {std::vector<uint32_t>(128, 0)};
  std::vector<uint32_t> programToSet;  // written only when maps.size() > 1
  std::vector<std::vector<int8_t>> waves;
  int64_t sizeAdjust = 0;  // added to the size word
};

inline void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string SerialiseBank(const BankLayout& layout) {
  size_t record = layout.magic == "MPF0" ? 64 : 72;
  std::string body;
  auto putRecord = [&](const MpInstrument& r) {
    std::string bytes(reinterpret_cast<const char*>(&r), 72);
    body += bytes.substr(0, record);
  };
  for (const MpInstrument& r : layout.melodic) putRecord(r);
  PutLE(body, layout.drums.size(), 2);
  PutLE(body, layout.maps.size() - 1, 2);
  for (const MpInstrument& r : layout.drums) putRecord(r);
  for (const auto& map : layout.maps)
    for (uint32_t e : map) PutLE(body, e, 4);
  PutLE(body, layout.waves.size(), 4);
  std::string samples;
  for (const auto& w : layout.waves) PutLE(samples, w.size(), 4);
  for (const auto& w : layout.waves) samples.append(reinterpret_cast<const char*>(w.data()), w.size());
  body += samples;
  int64_t total = 9224 + 72 * int64_t(layout.drums.size()) + 512 * int64_t(layout.maps.size()) +
                  int64_t(samples.size()) + layout.sizeAdjust;
  if (layout.maps.size() > 1)
    for (uint32_t p : layout.programToSet) PutLE(body, p, 4);
  std::string out = layout.magic;
  PutLE(out, static_cast<uint64_t>(total), 4);
  return out + body;
}

inline std::vector<int8_t> SineWave(int samples) {
  std::vector<int8_t> w(samples);
  for (int i = 0; i < samples; ++i) w[i] = static_cast<int8_t>(std::lround(127 * std::sin(2 * M_PI * i / samples)));
  return w;
}
inline std::vector<int8_t> SquareWave(int samples) {
  std::vector<int8_t> w(samples);
  for (int i = 0; i < samples; ++i) w[i] = i < samples / 2 ? 100 : -100;
  return w;
}
inline std::vector<int8_t> NoiseWave(int samples) {
  std::vector<int8_t> w(samples);
  uint32_t x = 12345;
  for (auto& s : w) {
    x = x * 1103515245 + 12345;
    s = static_cast<int8_t>((x >> 16) & 0xFF);
  }
  return w;
}

// A looped instrument: fast attack to full level, held until note off.
inline MpInstrument LoopedInstrument(int waveform, int period) {
  MpInstrument r{};
  r.attackRate = 0x40000;
  r.attackLevel = 1 << 23;
  r.decay1Rate = 0;
  r.decay1Level = 1 << 23;
  r.releaseRate = 0x10000;
  r.period = period;
  r.length = period;
  r.waveform = waveform;
  return r;
}

inline MpInstrument OneShotInstrument(int waveform, int length) {
  MpInstrument r{};
  r.oneShot = 1;
  r.period = length;  // end position
  r.length = length;
  r.lfoDepthStep = 0x10000;  // step from note on
  r.lfoDepth = 0x10000;      // step after note off
  r.waveform = waveform;
  r.attackRate = 4;
  r.releaseRate = 4;
  return r;
}

// The synthetic bank: even programs play a 64-sample sine, odd ones a
// square; drums are noise bursts (record 0 long, record 1 short), every
// note of map 0 alternating between them.
inline BankLayout SyntheticBank() {
  BankLayout b;
  b.waves = {SineWave(64), SquareWave(64), NoiseWave(4096)};
  for (int p = 0; p < 128; ++p) {
    b.melodic[p] = LoopedInstrument(p % 2, 64);
    b.melodic[p].id = p;
  }
  b.drums = {OneShotInstrument(2, 4096), OneShotInstrument(2, 1024)};
  b.drums[0].id = 128;
  b.drums[1].id = 129;
  for (int n = 0; n < 128; ++n) b.maps[0][n] = n % 2;
  return b;
}

// ---- MIDI files -----------------------------------------------------------

struct TrackBuilder {
  std::string bytes;
  void Vlq(uint32_t v) {
    char tmp[5];
    int n = 0;
    tmp[n++] = static_cast<char>(v & 0x7F);
    while (v >>= 7) tmp[n++] = static_cast<char>(0x80 | (v & 0x7F));
    while (n > 0) bytes.push_back(tmp[--n]);
  }
  TrackBuilder& Event(uint32_t delta, std::initializer_list<int> data) {
    Vlq(delta);
    for (int b : data) bytes.push_back(static_cast<char>(b));
    return *this;
  }
  TrackBuilder& Tempo(uint32_t delta, uint32_t us) {
    return Event(delta, {0xFF, 0x51, 3, int(us >> 16) & 255, int(us >> 8) & 255, int(us) & 255});
  }
  TrackBuilder& End(uint32_t delta = 0) { return Event(delta, {0xFF, 0x2F, 0}); }
};

inline void PutBE(std::string& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string MidiFile(int format, int division, const std::vector<TrackBuilder>& tracks) {
  std::string out = "MThd";
  PutBE(out, 6, 4);
  PutBE(out, format, 2);
  PutBE(out, tracks.size(), 2);
  PutBE(out, division, 2);
  for (const auto& t : tracks) {
    out += "MTrk";
    PutBE(out, t.bytes.size(), 4);
    out += t.bytes;
  }
  return out;
}

// An RMID file with `before` chunks ahead of the "data" chunk.
inline std::string RmidFile(const std::string& midi, const std::vector<std::string>& before = {},
                            const char* form = "RMID") {
  std::string chunks;
  for (const auto& c : before) {
    chunks += "LIST";
    PutLE(chunks, c.size(), 4);
    chunks += c;
  }
  chunks += "data";
  PutLE(chunks, midi.size(), 4);
  chunks += midi;
  std::string out = "RIFF";
  PutLE(out, chunks.size() + 4, 4);
  out += form;
  return out + chunks;
}

}  // namespace ruk::test::midi
