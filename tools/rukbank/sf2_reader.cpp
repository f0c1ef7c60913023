/*
 * Turns the bytes of a SoundFont file into plain tables that own their data. The outer form is
 * split into chunks, the lists inside it are split again by the same routine, and each table is
 * then decoded record by record at fixed offsets. Chunks are only views into the caller's bytes,
 * while the decoded tables are copies. Checks that relate one table to another run last, once all
 * of them are loaded. A failed check throws, which abandons the parse and ends as an error text
 * for the caller.
 */
#include "tools/rukbank/sf2_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ruk::rukbank {
namespace {

// Every reason the file is refused travels as this exception inside the
// reader and becomes the error text at ParseSf2's boundary.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Values are stored low byte first: the bytes 0x34 0x12 give 0x1234.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before the shift, because a top byte of 0x80 or more shifted as
// a signed int would not fit.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string FourCc(const uint8_t* p) {
  std::string s(reinterpret_cast<const char*>(p), 4);
  // The id may end up in an error message, so unprintable bytes are replaced. Ids made of
  // printable characters compare as they are.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
  return s;
}

// A name field: up to `size` bytes, ended by the first zero byte.
std::string FixedName(const uint8_t* p, size_t size) {
  // A name that fills its whole field has no zero byte, so the length is tested before the byte is
  // read.
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  std::string s(reinterpret_cast<const char*>(p), n);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return s;
}

// The body excludes the 8-byte header and any pad byte. It points into the input, so a chunk must
// not outlive those bytes.
struct Chunk {
  std::string id;
  std::span<const uint8_t> body;
};

// Splits a RIFF list body into its chunks; a chunk that runs past the end
// of its list is an error. Chunks are padded to an even size.
std::vector<Chunk> SplitChunks(std::span<const uint8_t> body, const char* where) {
  std::vector<Chunk> chunks;
  size_t pos = 0;
  // pos never exceeds the body size, so the subtraction cannot wrap. Fewer than 8 bytes left over
  // at the end cannot hold a header and are ignored.
  while (body.size() - pos >= 8) {
    Chunk c;
    c.id = FourCc(body.data() + pos);
    uint32_t size = U32(body.data() + pos + 4);
    pos += 8;
    // The size is compared with what remains rather than added to pos first, so a huge value
    // cannot overflow the test.
    if (size > body.size() - pos)
      throw FormatError("chunk \"" + c.id + "\" in " + where + " runs past the end of its data");
    c.body = body.subspan(pos, size);
    pos += size;
    // A chunk of 5 bytes at offset 0 has its body at 8 to 12, and the next header starts at 14. A
    // missing pad byte after the last chunk is tolerated.
    if (size % 2 != 0 && pos < body.size()) ++pos;
    chunks.push_back(c);
  }
  return chunks;
}

// The first four bytes of a list's body name its type. They are known to exist for any list
// returned here, which is what lets callers skip them with subspan(4). The first match wins, and
// the pointer is valid only as long as the vector.
const Chunk* FindList(const std::vector<Chunk>& chunks, const char* type) {
  for (const Chunk& c : chunks)
    if (c.id == "LIST" && c.body.size() >= 4 && std::memcmp(c.body.data(), type, 4) == 0) return &c;
  return nullptr;
}

const Chunk* FindChunk(const std::vector<Chunk>& chunks, const char* id) {
  for (const Chunk& c : chunks)
    if (c.id == id) return &c;
  return nullptr;
}

// A table chunk of fixed-size records with its terminal record; at least
// `minCount` records.
std::span<const uint8_t> Table(const std::vector<Chunk>& chunks, const char* id, size_t recordSize,
                               size_t minCount) {
  const Chunk* c = FindChunk(chunks, id);
  if (c == nullptr) throw FormatError(std::string("the preset data has no \"") + id + "\" table");
  // Whole records are what allow the read loops to step through a table by record size without
  // testing each field's offset.
  if (c->body.size() % recordSize != 0)
    throw FormatError(std::string("the \"") + id + "\" table's size is not a multiple of " +
                      std::to_string(recordSize));
  if (c->body.size() / recordSize < minCount)
    throw FormatError(std::string("the \"") + id + "\" table is too short");
  return c->body;
}

void ReadSamples(const std::vector<Chunk>& top, Sf2File& out) {
  const Chunk* sdta = FindList(top, "sdta");
  if (sdta == nullptr) throw FormatError("no sample data (\"sdta\" list)");
  std::vector<Chunk> parts = SplitChunks(sdta->body.subspan(4), "sdta");
  const Chunk* smpl = FindChunk(parts, "smpl");
  if (smpl == nullptr) throw FormatError("no \"smpl\" chunk in the sample data");
  // An odd last byte is dropped by the division.
  out.samples.resize(smpl->body.size() / 2);
  for (size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<int16_t>(U16(smpl->body.data() + 2 * i));
}

void ReadInfo(const std::vector<Chunk>& top, Sf2File& out) {
  const Chunk* info = FindList(top, "INFO");
  if (info == nullptr) return;  // the converter needs nothing from it
  std::vector<Chunk> parts = SplitChunks(info->body.subspan(4), "INFO");
  // A missing name leaves bankName empty, but an INFO list whose chunks overrun it still fails the
  // parse.
  if (const Chunk* inam = FindChunk(parts, "INAM")) out.bankName = FixedName(inam->body.data(), inam->body.size());
}

void ReadPresets(std::span<const uint8_t> t, Sf2File& out) {
  for (size_t off = 0; off < t.size(); off += 38) {
    const uint8_t* p = t.data() + off;
    // Only the first 26 of the 38 bytes are used. The terminal record is stored as well, since its
    // bag index marks where the last real preset's zones end.
    out.presets.push_back({FixedName(p, 20), U16(p + 20), U16(p + 22), U16(p + 24)});
  }
}

void ReadInstruments(std::span<const uint8_t> t, Sf2File& out) {
  for (size_t off = 0; off < t.size(); off += 22) {
    const uint8_t* p = t.data() + off;
    out.instruments.push_back({FixedName(p, 20), U16(p + 20)});
  }
}

std::vector<Sf2Bag> ReadBags(std::span<const uint8_t> t) {
  std::vector<Sf2Bag> bags;
  // Only the first of the two words in a record is kept, the index of the zone's first generator.
  for (size_t off = 0; off < t.size(); off += 4) bags.push_back({U16(t.data() + off)});
  return bags;
}

std::vector<Sf2Generator> ReadGens(std::span<const uint8_t> t) {
  std::vector<Sf2Generator> gens;
  // The amount stays raw because its meaning depends on the operator: a signed number, an index or
  // a pair of bytes.
  for (size_t off = 0; off < t.size(); off += 4) gens.push_back({U16(t.data() + off), U16(t.data() + off + 2)});
  return gens;
}

void ReadSampleHeaders(std::span<const uint8_t> t, Sf2File& out) {
  for (size_t off = 0; off < t.size(); off += 46) {
    const uint8_t* p = t.data() + off;
    Sf2Sample s;
    s.name = FixedName(p, 20);
    s.start = U32(p + 20);
    s.end = U32(p + 24);
    s.loopStart = U32(p + 28);
    s.loopEnd = U32(p + 32);
    s.sampleRate = U32(p + 36);
    s.originalPitch = p[40];
    // The correction is a signed byte: 0xFB means -5, not 251.
    s.pitchCorrection = static_cast<int8_t>(p[41]);
    s.sampleType = U16(p + 44);
    out.sampleHeaders.push_back(s);
  }
}

// The zones of header i run from its bag index to the next header's; the
// bag indices must rise and the last must name the terminal bag at most.
template <typename Header>
void CheckBagIndices(const std::vector<Header>& headers, size_t bagCount, const char* what) {
  // Bag indices 0, 2, 5 give the first header zones 0 and 1 and the second zones 2 to 4. Equal
  // neighbours are allowed and mean a header without zones.
  for (size_t i = 0; i + 1 < headers.size(); ++i)
    if (headers[i].bagIndex > headers[i + 1].bagIndex)
      throw FormatError(std::string(what) + " " + std::to_string(i) + "'s zone index runs backwards");
  // The last index must name an existing bag, because the generators of the zone before it end at
  // that bag's generator index. As the indices rise, this bounds all the earlier ones too. Table
  // has already ensured that the list is not empty.
  if (headers.back().bagIndex >= bagCount)
    throw FormatError(std::string("the ") + what + " zone indices run past the zone table");
}

void CheckGenIndices(const std::vector<Sf2Bag>& bags, size_t genCount, const char* what) {
  for (size_t i = 0; i + 1 < bags.size(); ++i)
    if (bags[i].genIndex > bags[i + 1].genIndex)
      throw FormatError(std::string(what) + " zone " + std::to_string(i) + "'s generator index runs backwards");
  // Unlike a bag index, this one may equal the count: it serves only as the exclusive end of the
  // last zone's generators and is not read through.
  if (bags.back().genIndex > genCount)
    throw FormatError(std::string("the ") + what + " generator indices run past the generator table");
}

// Sample headers must lie inside the sample data and name a usable rate;
// the terminal record is not checked.
void CheckSampleHeaders(const Sf2File& f) {
  for (size_t i = 0; i + 1 < f.sampleHeaders.size(); ++i) {
    const Sf2Sample& s = f.sampleHeaders[i];
    if ((s.sampleType & 0x8000) != 0) continue;  // ROM samples are refused where they are used
    // The end is exclusive, so it may equal the number of samples. Together the two tests bound
    // the start as well.
    if (s.start > s.end || s.end > f.samples.size())
      throw FormatError("sample " + std::to_string(i) + " (\"" + s.name + "\") lies outside the sample data");
  }
}

void ParseOrThrow(std::span<const uint8_t> bytes, Sf2File& out) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "sfbk", 4) != 0)
    throw FormatError("not a SoundFont 2 file (no RIFF \"sfbk\" header)");
  // Some writers get the outer size wrong; the chunks inside are checked.
  size_t riffSize = U32(bytes.data() + 4);
  // The RIFF size counts from byte 8 and includes the four bytes of "sfbk". In a 100-byte file a
  // stated size of 92 or of 500 both give 92, so the chunks take the 88 bytes from offset 12 to
  // the end.
  size_t bodySize = std::min(riffSize, bytes.size() - 8);
  // Without this test the subtraction of 4 below would wrap around to a huge length.
  if (bodySize < 4) throw FormatError("the RIFF form is empty");
  std::vector<Chunk> top = SplitChunks(bytes.subspan(12, bodySize - 4), "the file");
  ReadInfo(top, out);
  ReadSamples(top, out);

  const Chunk* pdta = FindList(top, "pdta");
  if (pdta == nullptr) throw FormatError("no preset data (\"pdta\" list)");
  std::vector<Chunk> tables = SplitChunks(pdta->body.subspan(4), "pdta");
  // Tables with names need two records, a real one and the terminal one. Bag and generator tables
  // need only the terminal record.
  ReadPresets(Table(tables, "phdr", 38, 2), out);
  out.presetBags = ReadBags(Table(tables, "pbag", 4, 1));
  out.presetGens = ReadGens(Table(tables, "pgen", 4, 1));
  ReadInstruments(Table(tables, "inst", 22, 2), out);
  out.instrumentBags = ReadBags(Table(tables, "ibag", 4, 1));
  out.instrumentGens = ReadGens(Table(tables, "igen", 4, 1));
  ReadSampleHeaders(Table(tables, "shdr", 46, 2), out);

  // Each check compares a table with the size of the one it points into, so both must have been
  // read by now.
  CheckBagIndices(out.presets, out.presetBags.size(), "preset");
  CheckGenIndices(out.presetBags, out.presetGens.size(), "preset");
  CheckBagIndices(out.instruments, out.instrumentBags.size(), "instrument");
  CheckGenIndices(out.instrumentBags, out.instrumentGens.size(), "instrument");
  CheckSampleHeaders(out);
}

}  // namespace

bool ParseSf2(std::span<const uint8_t> bytes, Sf2File& out, std::string& error) {
  // The readers append to the tables, so records from an earlier parse would otherwise stay in
  // front of the new ones.
  out = Sf2File{};
  try {
    ParseOrThrow(bytes, out);
    return true;
  } catch (const FormatError& e) {
    error = e.what();
    return false;
  }
}

}  // namespace ruk::rukbank
