// rukdisa's reader and lister: a compiled file in, one line per instruction
// out. Kept apart from main.cpp so tests and the fuzzer drive the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ruk::disasm {

// The fixed tag text; an image is recognised by the identity of this pointer.
extern const char kDisassemblerTag[];

// One heap block: these fields, then the code words, then the data bytes.
// codeWords and dataBytes count what the file really held, which is less
// than its header announces when the file is cut short.
struct Image {
  const char* tag;
  uint32_t* code;
  uint8_t* data;
  uint32_t codeWords;
  uint32_t dataBytes;
  uint32_t announcedCodeWords;  // N from the header
  uint32_t announcedDataBytes;  // D from the header
};

// Loaders: kLoadOk (0) with *out set, or kLoadCannotOpen (1, file only),
// kLoadNoMemory (5) or kLoadBadFormat (9) with *out left null.
int LoadImageFromBytes(const uint8_t* bytes, size_t size, Image** out);
int LoadImage(const char* path, Image** out);

// True when the file held fewer code words or data bytes than announced.
bool IsTruncated(const Image* image);

// Writes the listing; prints nothing for a null or foreign image.
void ListImage(const Image* image, FILE* out);

// Frees an image made by a loader; ignores anything else.
void FreeImage(Image* image);

// The whole program behind the command line; returns the exit code.
int RunDisassembler(int argc, const char* const* argv, FILE* out, FILE* err);

}  // namespace ruk::disasm
