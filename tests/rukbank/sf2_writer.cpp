/*
 * Builds a SoundFont 2 file in memory as a string of little-endian bytes. WriteSf2 fills the
 * sample, instrument and preset tables one after another, wraps each in a chunk, groups the chunks
 * into lists and puts the RIFF header in front. Tables refer to each other by index, so the order
 * of the font's vectors is the numbering that zone generators must use.
 */
#include "tests/rukbank/sf2_writer.h"

namespace ruk::test {
namespace {

void U16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void U32(std::string& s, uint32_t v) {
  U16(s, v & 0xFFFF);
  U16(s, v >> 16);
}
// Cuts a long name and pads a short one with zeros, so the field is exactly size bytes; a name
// that fills it has no terminating zero.
void Name(std::string& s, const std::string& name, size_t size) {
  std::string n = name.substr(0, size);
  n.resize(size, '\0');
  s += n;
}

std::string Chunk(const std::string& id, const std::string& body) {
  std::string s = id;
  U32(s, static_cast<uint32_t>(body.size()));
  s += body;
  // The pad byte is not counted in the size: a 5-byte body stores 5 but takes 6 bytes, which keeps
  // the next chunk on an even offset.
  if (body.size() % 2 != 0) s.push_back('\0');
  return s;
}

std::string List(const std::string& type, const std::string& body) { return Chunk("LIST", type + body); }

// Bags and generators for a run of headers' zones; returns the bag index
// of each header and fills the bag and generator tables.
template <typename Header>
std::vector<uint16_t> Zones(const std::vector<Header>& headers, std::string& bags, std::string& gens) {
  std::vector<uint16_t> first;
  uint16_t bag = 0, gen = 0;
  for (const Header& h : headers) {
    first.push_back(bag);
    for (const Sf2TestZone& z : h.zones) {
      // A bag stores only where its generators start; the next bag's index marks their end, so a
      // zone without generators repeats the index.
      U16(bags, gen);
      U16(bags, 0);
      for (auto [op, amount] : z) {
        U16(gens, op);
        U16(gens, amount);
        ++gen;
      }
      ++bag;
    }
  }
  // Headers with 2 and 1 zones give {0, 2, 3}; the extra last entry goes into the caller's
  // terminal record and ends the last header's run.
  first.push_back(bag);
  U16(bags, gen);  // terminal bag
  U16(bags, 0);
  U32(gens, 0);    // terminal generator
  return first;
}

}  // namespace

std::string WriteSf2(const Sf2TestFont& font) {
  std::string smpl, shdr;
  // Counts sample points, not bytes: if the first sample has 100 points, the second starts at 146.
  uint32_t at = 0;
  for (const Sf2TestSample& s : font.samples) {
    for (int16_t v : s.data) U16(smpl, static_cast<uint16_t>(v));
    for (int i = 0; i < 46; ++i) U16(smpl, 0);  // the zero samples that follow every sample
    Name(shdr, s.name, 20);
    U32(shdr, at);
    U32(shdr, at + static_cast<uint32_t>(s.data.size()));
    U32(shdr, at + s.loopStart);
    U32(shdr, at + s.loopEnd);
    U32(shdr, s.rate);
    shdr.push_back(static_cast<char>(s.rootKey));
    shdr.push_back(static_cast<char>(s.correction));
    U16(shdr, 0);
    U16(shdr, 1);  // mono
    at += static_cast<uint32_t>(s.data.size()) + 46;
  }
  Name(shdr, "EOS", 20);
  // Completes the 46-byte record after its 20-byte name.
  shdr.append(26, '\0');

  std::string ibag, igen, inst;
  std::vector<uint16_t> ifirst = Zones(font.instruments, ibag, igen);
  for (size_t i = 0; i < font.instruments.size(); ++i) {
    Name(inst, font.instruments[i].name, 20);
    U16(inst, ifirst[i]);
  }
  Name(inst, "EOI", 20);
  U16(inst, ifirst.back());

  std::string pbag, pgen, phdr;
  std::vector<uint16_t> pfirst = Zones(font.presets, pbag, pgen);
  for (size_t i = 0; i < font.presets.size(); ++i) {
    Name(phdr, font.presets[i].name, 20);
    U16(phdr, font.presets[i].program);
    U16(phdr, font.presets[i].bank);
    U16(phdr, pfirst[i]);
    phdr.append(12, '\0');
  }
  Name(phdr, "EOP", 20);
  U16(phdr, 0);
  U16(phdr, 0);
  U16(phdr, pfirst.back());
  phdr.append(12, '\0');

  std::string empty10(10, '\0');  // one terminal modulator
  std::string ifil;
  U16(ifil, 2);
  U16(ifil, 1);
  // The explicit lengths keep the trailing zero, which a plain literal would lose on conversion.
  std::string info = List("INFO", Chunk("ifil", ifil) + Chunk("isng", std::string("EMU8000\0", 8)) +
                                      Chunk("INAM", std::string("Test font\0", 10)));
  std::string sdta = List("sdta", Chunk("smpl", smpl));
  std::string pdta = List("pdta", Chunk("phdr", phdr) + Chunk("pbag", pbag) + Chunk("pmod", empty10) +
                                      Chunk("pgen", pgen) + Chunk("inst", inst) + Chunk("ibag", ibag) +
                                      Chunk("imod", empty10) + Chunk("igen", igen) + Chunk("shdr", shdr));
  std::string body = "sfbk" + info + sdta + pdta;
  std::string file = "RIFF";
  U32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

}  // namespace ruk::test
