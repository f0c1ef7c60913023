#include "disasm/disasm.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "regular_file.h"
#include "vm/format.h"
#include "vm/opcodes.h"

namespace ruk::disasm {

const char kDisassemblerTag[] = "hDisassembler";

namespace {

// The code words start right after the header fields; keep them aligned.
constexpr size_t kHeaderBlock = (sizeof(Image) + alignof(uint32_t) - 1) & ~(alignof(uint32_t) - 1);

// Builds the one block from what the file holds, by the short-file rule of
// vm/format.h. The machine's limits hold here too.
int MakeImage(const CompiledFileView& file, Image** out) {
  if (!WithinProgramLimits(HeldSizes{file.codeWords, file.dataBytes})) return kLoadNoMemory;
  uint64_t codeBytes = uint64_t{file.codeWords} * 4u;
  void* block = std::malloc(kHeaderBlock + codeBytes + file.dataBytes);
  if (!block) return kLoadNoMemory;
  auto* image = new (block) Image{};
  image->tag = kDisassemblerTag;
  image->code = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + kHeaderBlock);
  image->data = reinterpret_cast<uint8_t*>(image->code) + codeBytes;
  image->codeWords = file.codeWords;
  image->dataBytes = file.dataBytes;
  image->announcedCodeWords = file.announcedCodeWords;
  image->announcedDataBytes = file.announcedDataBytes;
  for (uint32_t i = 0; i < image->codeWords; ++i) image->code[i] = file.CodeWord(i);
  if (file.dataBytes) std::memcpy(image->data, file.data, file.dataBytes);
  *out = image;
  return kLoadOk;
}

// Reads at most `limit` more bytes from the stream after the `headSize`
// bytes of `head` into one growing heap buffer, so a header that announces
// gigabytes costs only what the file holds.
int ReadFileBytes(FILE* f, const uint8_t* head, size_t headSize, uint64_t limit, uint8_t** buffer,
                  size_t* size) {
  size_t capacity = headSize, used = headSize;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(headSize));
  if (!buf) return kLoadNoMemory;
  std::memcpy(buf, head, headSize);
  const uint64_t total = uint64_t{headSize} + limit;
  while (used < total) {
    if (used == capacity) {
      size_t grow = std::max<size_t>(capacity, 64 * 1024);
      size_t next = static_cast<size_t>(std::min<uint64_t>(total, uint64_t{capacity} + grow));
      auto* bigger = static_cast<uint8_t*>(std::realloc(buf, next));
      if (!bigger) {
        std::free(buf);
        return kLoadNoMemory;
      }
      buf = bigger;
      capacity = next;
    }
    size_t got = std::fread(buf + used, 1, capacity - used, f);
    used += got;
    if (got == 0) break;  // end of file or a read error: keep what arrived
  }
  *buffer = buf;
  *size = used;
  return kLoadOk;
}

void PrintOperand(FILE* out, const Image* image, uint32_t index) {
  if (index < image->codeWords)
    std::fprintf(out, "0x%08X", image->code[index]);
  else
    std::fputs("(missing)", out);
}

}  // namespace

int LoadImageFromBytes(const uint8_t* bytes, size_t size, Image** out) {
  *out = nullptr;
  CompiledFileView file;
  if (!ReadCompiledFile(bytes, size, &file)) return kLoadBadFormat;
  return MakeImage(file, out);
}

int LoadImage(const char* path, Image** out) {
  *out = nullptr;
  // Only a regular file is listed, and opening it never blocks: a
  // directory, a FIFO or a device is "cannot open".
  platform::RegularFileStatus status;
  uint64_t fileSize = 0;
  const int fd = platform::OpenRegularFile(path, UINT64_MAX, &fileSize, &status);
  if (fd < 0) return kLoadCannotOpen;
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return kLoadCannotOpen;
  }
  uint8_t head[kCompiledHeaderBytes];
  size_t headSize = std::fread(head, 1, sizeof head, f);
  if (!HasCompiledMagic(head, headSize)) {
    std::fclose(f);
    return kLoadBadFormat;
  }
  // A sparse file announcing gigabytes is refused as out of memory before
  // anything is read.
  const uint64_t bodyInFile = fileSize > kCompiledHeaderBytes ? fileSize - kCompiledHeaderBytes : 0;
  if (!WithinProgramLimits(SizesHeld(ReadAnnouncedCounts(head, headSize), bodyInFile))) {
    std::fclose(f);
    return kLoadNoMemory;
  }
  uint8_t* bytes = nullptr;
  size_t size = 0;
  int rc = ReadFileBytes(f, head, headSize, AnnouncedBodyBytes(head, headSize), &bytes, &size);
  std::fclose(f);
  if (rc == kLoadOk) rc = LoadImageFromBytes(bytes, size, out);
  std::free(bytes);
  return rc;
}

bool IsTruncated(const Image* image) {
  return image && image->tag == kDisassemblerTag &&
         (image->codeWords != image->announcedCodeWords || image->dataBytes != image->announcedDataBytes);
}

void ListImage(const Image* image, FILE* out) {
  if (!image || image->tag != kDisassemblerTag) return;
  for (uint32_t i = 0; i < image->codeWords; ++i) {
    const OpcodeInfo& info = OpcodeInfoFor(image->code[i]);
    std::fprintf(out, "0x%08X:\t%s", i, info.name);
    for (int t = 0; t < info.listingTabs; ++t) std::fputc('\t', out);
    if (info.kind == OperandKind::Line) {
      if (i + 1 < image->codeWords)
        std::fprintf(out, "\t%d\n", static_cast<int32_t>(image->code[i + 1]));
      else
        std::fputs("\t(missing)\n", out);
    } else if (info.operandWords == 2) {
      std::fputc('\t', out);
      PrintOperand(out, image, i + 1);
      std::fputs(", ", out);
      PrintOperand(out, image, i + 2);
      std::fputc('\n', out);
    } else if (info.operandWords == 1) {
      std::fputc('\t', out);
      PrintOperand(out, image, i + 1);
      std::fputc('\n', out);
    } else {
      std::fputc('\n', out);
    }
    // 64-bit step: operands past the last word must not wrap the index.
    uint64_t next = uint64_t{i} + info.operandWords;
    if (next >= image->codeWords) break;
    i = static_cast<uint32_t>(next);
  }
}

void FreeImage(Image* image) {
  if (!image || image->tag != kDisassemblerTag) return;
  image->tag = nullptr;
  std::free(image);
}

int RunDisassembler(int argc, const char* const* argv, FILE* out, FILE* err) {
  if (argc != 2) {
    std::fprintf(out, "%s\n", "\nUsage> rukdisa rukfile\n");
    return -1;
  }
  const char* path = argv[1];
  Image* image = nullptr;
  switch (LoadImage(path, &image)) {
    case kLoadOk:
      break;
    case kLoadCannotOpen:
      std::fprintf(out, "ERROR: file '%s' not found.\n", path);
      return -3;
    case kLoadNoMemory:
      std::fprintf(out, "ERROR: not enough memory.\n");
      return -2;
    case kLoadBadFormat:
      std::fprintf(out, "ERROR: file '%s' is not RUK file.\n", path);
      return -4;
    default:
      std::fprintf(out, "ERROR: system error.\n");
      return -999;
  }
  if (IsTruncated(image))
    std::fprintf(err, "rukdisa: file '%s' is shorter than its header announces; listing the %u code words it holds.\n",
                 path, image->codeWords);
  ListImage(image, out);
  FreeImage(image);
  return 0;
}

}  // namespace ruk::disasm
