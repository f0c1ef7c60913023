// rukbank: converts a SoundFont 2 file into an "MPF1" instrument bank for
// the Midi plug-in.
//   rukbank [-v] INPUT.sf2 OUTPUT.mpf
// Exit codes: 0 written, 1 the input could not be read or converted or the
// output not written, 2 wrong usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/rukbank/bank_builder.h"
#include "tools/rukbank/mpf_bank.h"
#include "tools/rukbank/sf2_reader.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The limit itself is accepted, because the size is compared with ">": a file of exactly
// 2147483648 bytes passes and one byte more is refused.
constexpr uintmax_t kMaxInputBytes = 1ull << 31;

void PrintUsage(std::FILE* to) {
  std::fputs(
      "usage: rukbank [-v] INPUT.sf2 OUTPUT.mpf\n"
      "Converts a SoundFont 2 file into an instrument bank for the Midi plug-in:\n"
      "one sound per General MIDI program (bank 0), the drum kits of bank 128.\n"
      "  -v          list every program that borrows a sound and every zone left out\n"
      "  -h, --help  show this text\n",
      to);
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    error = "cannot read " + path + ": " + ec.message();
    return false;
  }
  // The size is tested before the file is opened, so an oversized input is turned away without
  // being loaded into memory.
  if (size > kMaxInputBytes) {
    error = path + " is larger than 2 GiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Written beside the target and renamed, so a failed run never leaves a
// half-written bank where the plug-in would load it.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  std::string temp = path + ".part";
  {
    // The inner block ends the stream's life before the rename below, so the file is closed by the
    // time it is moved. Truncation discards a leftover ".part" file of the same name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open, a short write and a failed flush all leave the stream in a failed state, so
    // this one test covers all three.
    if (!out.flush()) {
      error = "cannot write " + path;
      std::filesystem::remove(temp);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    error = "cannot write " + path + ": " + ec.message();
    // This call overwrites ec, so the message above has to be built first. The outcome of the
    // removal is ignored; the failed rename is what gets reported.
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> paths;
  // Arguments are handled strictly from left to right, so the first decisive one wins: "-h -x"
  // prints the help and exits with 0, while "-x -h" stops at the unknown option and exits with 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      PrintUsage(stdout);
      return kExitOk;
    }
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "rukbank: unknown option %s\n", argv[i]);
      PrintUsage(stderr);
      return kExitUsage;
    } else {
      // A lone "-" also lands here and is taken as a file name. Options may stand before, between
      // or after the two paths.
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const std::string& input = paths[0];
  const std::string& output = paths[1];

  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadWholeFile(input, bytes, error)) {
    std::fprintf(stderr, "rukbank: %s\n", error.c_str());
    return kExitFailed;
  }
  ruk::rukbank::Sf2File font;
  // The parser's reasons do not mention the file, so the input path is put in front here;
  // ReadWholeFile's messages already contain it.
  if (!ruk::rukbank::ParseSf2(bytes, font, error)) {
    std::fprintf(stderr, "rukbank: %s: %s\n", input.c_str(), error.c_str());
    return kExitFailed;
  }
  // Swapping with an empty temporary gives the storage back, whereas clear() would keep the
  // capacity allocated while the bank is built.
  std::vector<uint8_t>().swap(bytes);  // the font keeps its own copy of the samples
  ruk::rukbank::BuildReport report;
  ruk::rukbank::MpfBank bank = ruk::rukbank::BuildBank(font, ruk::rukbank::BuildOptions{}, report);
  // A font that yields only drum kits is refused too. Nothing has been written at this point, so
  // an existing output file stays as it was.
  if (report.programsFromFont == 0) {
    std::fprintf(stderr, "rukbank: %s: no melodic preset could be converted\n", input.c_str());
    return kExitFailed;
  }
  std::vector<uint8_t> file;
  // The bank is encoded completely in memory first, and the short circuit skips the write when
  // that fails. Whichever step fails has filled in the error text.
  if (!ruk::rukbank::EncodeMpf(bank, file, error) || !WriteWholeFile(output, file, error)) {
    std::fprintf(stderr, "rukbank: %s\n", error.c_str());
    return kExitFailed;
  }
  if (verbose)
    for (const std::string& note : report.notes) std::printf("  %s\n", note.c_str());
  std::printf("rukbank: wrote %s: %d of 128 programs from the soundfont, %d drum kit%s (%d notes), "
              "%zu drum records, %zu waveforms, %zu bytes\n",
              output.c_str(), report.programsFromFont, report.kits, report.kits == 1 ? "" : "s",
              report.mappedDrumNotes, bank.drums.size(), bank.waveforms.size(), file.size());
  return kExitOk;
}
