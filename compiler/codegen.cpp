// The code generator, the compiler-wide state and the shared operations on
// them (errors, listing, line marks), and the line table that maps code
// addresses back to source lines.
#include "compiler/codegen.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>
#include <tuple>

#include "compiler/diagnostics.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"
#include "replace_file.h"
#include "vm/format.h"
#include "vm/opcodes.h"

namespace ruk {

// Valid() compares the address of this array, not its text, so all code must share this one
// definition; another array with the same characters would not pass.
const char kCodeGeneratorTag[] = "hCodeGenerator";

namespace {

// One instance serves every function here. It borrows the generator and never frees it.
struct CompilerState {
  CodeGenerator* generator = nullptr;
  ListingSink listing;
  // WriteToListing adds to this with or without a writer, so it is the number of newlines passed
  // to it since the last reset, starting at 0.
  uint32_t ownLineCount = 0;  // newlines written while there is no listing
  bool debug = false;
  std::optional<uint32_t> lastMarkedLine;  // the listing line of the last mark
  int errorCount = 0;

  // The line table survives the compile so runtime diagnostics can use it.
  std::vector<LineRange> lineRanges;
  // A file's position here is the `file` number stored in each LineRange; lineFileIndex maps the
  // path back to it, so entries must not be reordered or removed during a compile.
  std::vector<std::string> lineFiles;
  std::unordered_map<std::string, int32_t> lineFileIndex;
  // These three fields cache the latest lookup, because FileIndexOf runs for nearly every emitted
  // word.
  const SourceStream* lastStream = nullptr;
  std::string lastStreamPath;
  int32_t lastFile = -1;
  // While a line mark is emitted its words belong to the statement before
  // it, whatever token the parser has read since.
  bool markingLine = false;
  // Where globals were declared, and the declaration that code generated
  // for one of them (its initial value in @Starter) is located at.
  std::unordered_map<const Symbol*, std::pair<int32_t, int32_t>> declarations;
  // While true, NoteLine takes forcedPlace instead of the current token's place.
  bool placeForced = false;
  std::pair<int32_t, int32_t> forcedPlace{-1, 0};
};

CompilerState& state() {
  static CompilerState s;
  return s;
}

bool Valid(const CodeGenerator* gen) { return gen && gen->tag == kCodeGeneratorTag; }

int32_t FileIndexOf(const SourceStream* s) {
  CompilerState& st = state();
  // The path is compared as well as the pointer, since a later stream may reuse the address of an
  // earlier one.
  if (s == st.lastStream && s->displayPath == st.lastStreamPath) return st.lastFile;
  // emplace leaves an existing path with its old number. A new path gets the current size, which
  // the push_back then makes its real position: with two files known, the third gets 2.
  auto [it, added] = st.lineFileIndex.emplace(s->displayPath, static_cast<int32_t>(st.lineFiles.size()));
  if (added) st.lineFiles.push_back(s->displayPath);
  st.lastStream = s;
  st.lastStreamPath = s->displayPath;
  st.lastFile = it->second;
  return it->second;
}

// Notes the source line of the word about to be stored at `index`.
void NoteLine(uint32_t index) {
  CompilerState& st = state();
  // Without a new entry the mark's words fall into the preceding range. An empty table has no such
  // range, so the first word still makes one.
  if (st.markingLine && !st.lineRanges.empty()) return;
  const SourceStream* s = CurrentSource();
  // File -1 stands for code emitted with no source open; LocateSourceIn answers it with an empty
  // text.
  int32_t file = s ? FileIndexOf(s) : -1;
  int32_t line = s ? s->tokenLine : 0;
  if (st.placeForced) std::tie(file, line) = st.forcedPlace;
  if (!st.lineRanges.empty()) {
    const LineRange& last = st.lineRanges.back();
    // A range has no stored end: it runs until the next one starts, so more words from the same
    // place need no entry.
    if (last.file == file && last.line == line) return;
    // A range starting at this very word covers nothing yet and is replaced. Two entries with one
    // firstWord would make the earlier one unreachable in the search by address.
    if (last.firstWord == index) {
      st.lineRanges.back() = {index, file, line};
      return;
    }
  }
  st.lineRanges.push_back({index, file, line});
}

void WriteToListing(const char* bytes, size_t length) {
  CompilerState& st = state();
  // The listing's lines are counted here, whether or not it is written.
  if (st.listing.write && length) st.listing.write(st.listing.target, bytes, length);
  st.ownLineCount += static_cast<uint32_t>(std::count(bytes, bytes + length, '\n'));
}

// Writes through WriteToListing rather than ListingWrite, so error text never puts a line mark in
// the code. EmitWord can therefore report a full area without being entered again.
void CountError(const char* message) {
  ++state().errorCount;
  WriteToListing(message, std::strlen(message));
  PrintErrorDiagnostic(message);
}

}  // namespace

// ---- The code generator -------------------------------------------------------

CodeGenerator* CreateCodeGenerator() {
  CodeGenerator* gen = new (std::nothrow) CodeGenerator;
  if (!gen) return nullptr;
  // 1,048,576 words of 4 bytes take 4 MiB. The areas never grow or move, so pointers into them
  // hold for the generator's life.
  gen->code.reset(static_cast<uint32_t*>(std::calloc(kCodeCapacityWords, sizeof(uint32_t))));
  gen->data.reset(static_cast<uint8_t*>(std::calloc(kDataCapacityBytes, 1)));
  // Deleting the generator also frees whichever of the two areas was obtained.
  if (!gen->code || !gen->data) {
    delete gen;
    return nullptr;
  }
  return gen;
}

void DestroyCodeGenerator(CodeGenerator* gen) {
  if (!Valid(gen)) return;
  // Emit and the other shared operations then pass null, which the Valid() checks turn into no
  // effect.
  if (state().generator == gen) state().generator = nullptr;
  gen->tag = nullptr;
  delete gen;
}

void EmitWord(CodeGenerator* gen, uint32_t word) {
  if (!Valid(gen)) return;
  // Once the area is full, words are dropped and codeCount stays at the capacity, so compiling can
  // go on and find further errors.
  if (gen->codeCount >= kCodeCapacityWords) {
    if (!gen->codeOverflowReported) {
      gen->codeOverflowReported = true;
      Report(CompilerMessage::CodeAreaFull);
    }
    return;
  }
  // Must run before codeCount rises, as it records the index this word is about to get.
  NoteLine(gen->codeCount);
  gen->code[gen->codeCount++] = word;
  gen->lineMarkPending = true;
}

namespace {
// Takes the index between the two words, so it names the operand: with codeCount 10 the opcode
// goes to 10, the target to 11, and 11 is returned. In a full area the result equals the capacity,
// an index PatchWord ignores.
uint32_t EmitWithTarget(CodeGenerator* gen, uint32_t opcode, uint32_t target) {
  EmitWord(gen, opcode);
  uint32_t index = Valid(gen) ? gen->codeCount : 0;
  EmitWord(gen, target);
  return index;
}
}  // namespace

uint32_t EmitJump(CodeGenerator* gen, uint32_t target) { return EmitWithTarget(gen, OpJump, target); }
uint32_t EmitBranchTrue(CodeGenerator* gen, uint32_t target) {
  return EmitWithTarget(gen, OpBranchTrue, target);
}
uint32_t EmitBranchFalse(CodeGenerator* gen, uint32_t target) {
  return EmitWithTarget(gen, OpBranchFalse, target);
}

void PatchWord(CodeGenerator* gen, uint32_t index, uint32_t value) {
  if (!Valid(gen) || index >= kCodeCapacityWords) return;
  gen->code[index] = value;
}

uint32_t CodeWordCount(const CodeGenerator* gen) { return Valid(gen) ? gen->codeCount : 0; }

// A label is a symbol made into a function, so jumps carry its id and LinkCode resolves labels and
// functions alike through FunctionAddress.
uint32_t PlaceLabel(CodeGenerator* gen) {
  if (!Valid(gen)) return 0xFFFFFFFFu;
  char name[16];
  // The counter gives each label of this generator its own name: 26 becomes "@0000001A", ten bytes
  // with the terminator.
  std::snprintf(name, sizeof name, "@%08X", gen->labelCounter);
  ++gen->labelCounter;
  Symbol* label = AddSymbol(name, kPrivateLevel, 1);
  if (!label) {
    std::fputs(ProjectText(ProjectMessage::LabelOutOfMemory).c_str(), stdout);
    return 0xFFFFFFFFu;
  }
  if (MakeFunction(label) != kSymbolOk) {
    std::fputs(ProjectText(ProjectMessage::LabelOutOfMemory).c_str(), stdout);
    return 0xFFFFFFFEu;
  }
  // The label stands for the next word to be emitted, not the last one stored.
  SetFunctionAddress(label, gen->codeCount);
  return static_cast<uint32_t>(FunctionId(label));
}

// ---- Data items ----------------------------------------------------------------

uint32_t AddDataItem(CodeGenerator* gen, const void* bytes, uint32_t length) {
  if (!Valid(gen)) return 0;
  // An item is a 4-byte length, the content, and padding to a multiple of 4: 5 bytes take 4 + 8 =
  // 12, an empty item takes 4. The sum is 64-bit so that a length near the 32-bit limit cannot
  // wrap past the capacity check.
  uint64_t size = 4u + ((uint64_t{length} + 3u) & ~uint64_t{3});
  if (gen->dataSize + size > kDataCapacityBytes) {
    if (!gen->dataOverflowReported) {
      gen->dataOverflowReported = true;
      Report(CompilerMessage::DataAreaFull);
    }
    // Offset 0 is also where the first item lies, so an overflow shows in the error count and not
    // in this result.
    return 0;
  }
  uint32_t offset = gen->dataSize;
  uint8_t* item = gen->data.get() + offset;
  WriteLE32(item, length);
  if (length) std::memcpy(item + 4, bytes, length);
  std::memset(item + 4 + length, 0, static_cast<size_t>(size) - 4 - length);
  gen->dataSize += static_cast<uint32_t>(size);
  // emplace does not replace an existing key, so a repeated content keeps the offset of its first
  // item.
  gen->dataIndex.emplace(std::string(static_cast<const char*>(bytes), length), offset);
  return offset;
}

uint32_t FindDataItem(const CodeGenerator* gen, const void* bytes, uint32_t length) {
  if (!Valid(gen)) return 0;
  if (gen->dataSize == 0) return 0xFFFFFFFFu;
  // The key holds exactly `length` bytes, so embedded zero bytes count and contents of different
  // length never match.
  auto it = gen->dataIndex.find(std::string(static_cast<const char*>(bytes), length));
  return it == gen->dataIndex.end() ? 0xFFFFFFFFu : it->second;
}

uint32_t DataItemLength(const CodeGenerator* gen, uint32_t offset) {
  // The 64-bit sum keeps an offset near 0xFFFFFFFF from wrapping to a small number and passing the
  // test.
  if (!Valid(gen) || offset % 4 != 0 || uint64_t{offset} + 4 > gen->dataSize) return 0;
  uint32_t length = ReadLE32(gen->data.get() + offset);
  // An aligned offset inside an item would read content as a length; one that runs past the used
  // data gives 0.
  if (length > gen->dataSize - offset - 4) return 0;
  return length;
}

const uint8_t* DataItemBytes(const CodeGenerator* gen, uint32_t offset) {
  if (!Valid(gen) || offset % 4 != 0 || uint64_t{offset} + 4 > gen->dataSize) return nullptr;
  return gen->data.get() + offset + 4;
}

uint32_t CopyDataItem(const CodeGenerator* gen, void* destination, uint32_t offset,
                      uint32_t capacity) {
  // A bad offset has length 0, so nothing is copied and 0 is returned.
  uint32_t length = std::min(DataItemLength(gen, offset), capacity);
  if (length) std::memcpy(destination, gen->data.get() + offset + 4, length);
  return length;
}

// ---- Link and output --------------------------------------------------------------

// Walks the code with the instruction table; Target operands (label and
// function ids) become code addresses, unknown ids 0xFFFFFFFF.
void LinkCode(CodeGenerator* gen) {
  if (!Valid(gen)) return;
  // Steps over whole instructions, so an operand that happens to equal an opcode is not taken for
  // one. Run this once only: a second pass would look up the addresses as ids.
  for (uint32_t i = 0; i < gen->codeCount; i += InstructionLength(gen->code[i])) {
    const OpcodeInfo& info = OpcodeInfoFor(gen->code[i]);
    // The second test covers a last instruction whose operand did not fit in the area.
    if (info.kind == OperandKind::Target && i + 1 < gen->codeCount) {
      gen->code[i + 1] = FunctionAddress(gen->code[i + 1]);
    }
  }
}

// The file is replaced only when every byte was written: a full disk or a
// failing device leaves any earlier file as it was and reports -1.
int WriteCompiledFile(const CodeGenerator* gen, const char* path) {
  if (!Valid(gen)) return -1;
  // The layout is header, code words, data area. Words are written as they stand, so LinkCode has
  // to come first for the targets to be addresses.
  std::vector<unsigned char> bytes(kCompiledHeaderBytes + size_t{gen->codeCount} * 4 + gen->dataSize);
  std::memcpy(bytes.data(), kCompiledMagic, 4);
  WriteLE32(bytes.data() + 4, gen->codeCount);
  WriteLE32(bytes.data() + 8, gen->dataSize);
  unsigned char* words = bytes.data() + kCompiledHeaderBytes;
  for (uint32_t i = 0; i < gen->codeCount; ++i) WriteLE32(words + size_t{i} * 4, gen->code[i]);
  if (gen->dataSize) std::memcpy(words + size_t{gen->codeCount} * 4, gen->data.get(), gen->dataSize);

  platform::PendingFile pending;
  std::string reason;
  if (!platform::BeginReplace(path, &pending, &reason)) {
    std::fputs(ProjectText(ProjectMessage::CannotCreateFile, path).c_str(), stdout);
    return -1;
  }
  if (!platform::WritePendingFile(&pending, bytes.data(), bytes.size(), &reason)) {
    std::fputs(ProjectText(ProjectMessage::CannotWriteFile, path).c_str(), stdout);
    std::fprintf(stderr, "rukc: %s: %s\n", path, reason.c_str());
    return -1;
  }
  return 0;
}

// Copies everything, so the program outlives the generator. The line table comes from the
// compiler-wide state, so call this before ResetCompilerState clears it.
CompiledProgram TakeProgram(const CodeGenerator* gen) {
  CompiledProgram program;
  if (!Valid(gen)) return program;
  program.code.assign(gen->code.get(), gen->code.get() + gen->codeCount);
  program.data.assign(gen->data.get(), gen->data.get() + gen->dataSize);
  program.lines = state().lineRanges;
  program.files = state().lineFiles;
  return program;
}

uint32_t LineMarkPending(const CodeGenerator* gen) { return Valid(gen) && gen->lineMarkPending ? 1 : 0; }

void ClearLineMark(CodeGenerator* gen) {
  if (Valid(gen)) gen->lineMarkPending = false;
}

// ---- Patch lists -------------------------------------------------------------------

void PatchListInit(PatchList* list) {
  // An empty list points at itself, which spares insertion and walking any null case.
  list->next = list;
  list->previous = list;
}

PatchNode* PatchListAddJump(PatchList* list, CodeGenerator* gen) {
  // The node is allocated before the jump is emitted, so running out of memory leaves no jump that
  // could never be patched.
  PatchNode* node = new (std::nothrow) PatchNode;
  if (!node) return nullptr;
  node->index = EmitJump(gen, kNoTarget);
  // Nodes go in at the front; the order does not matter, as every jump gets the same label.
  node->previous = list;
  node->next = list->next;
  list->next->previous = node;
  list->next = node;
  return node;
}

void PatchListPatch(PatchList* list, CodeGenerator* gen, uint32_t labelId) {
  // Stores the label's id, not an address, so patching must come before LinkCode. The nodes stay
  // until PatchListFree.
  for (PatchNode* n = list->next; n != list; n = n->next) PatchWord(gen, n->index, labelId);
}

void PatchListFree(PatchList* list) {
  PatchNode* n = list->next;
  // The null test accepts a head that was never initialised, whose links are null by default. The
  // head itself is not deleted.
  while (n && n != list) {
    PatchNode* next = n->next;
    delete n;
    n = next;
  }
  PatchListInit(list);
}

// ---- Compiler-wide state ------------------------------------------------------------

void ResetCompilerState() {
  // Only drops the pointer to the generator; whoever created it still has to destroy it.
  // forcedPlace may keep its old value, as it is read only while placeForced is set.
  CompilerState& st = state();
  st.generator = nullptr;
  st.listing = ListingSink{};
  st.ownLineCount = 0;
  st.debug = false;
  st.lastMarkedLine.reset();
  st.errorCount = 0;
  st.lineRanges.clear();
  st.lineFiles.clear();
  st.lineFileIndex.clear();
  st.lastStream = nullptr;
  st.lastStreamPath.clear();
  st.lastFile = -1;
  st.declarations.clear();
  st.placeForced = false;
}

void SetCurrentGenerator(CodeGenerator* gen) { state().generator = gen; }
CodeGenerator* CurrentGenerator() { return state().generator; }
void SetListing(ListingSink listing) { state().listing = listing; }
ListingSink Listing() { return state().listing; }
void SetDebugFlag(bool on) { state().debug = on; }
bool DebugFlag() { return state().debug; }
int32_t LastMarkedLine() {
  const std::optional<uint32_t>& line = state().lastMarkedLine;
  return line ? static_cast<int32_t>(*line) : -1;
}

// ---- Shared compiler operations ---------------------------------------------------------

void Emit(uint32_t word) { EmitWord(state().generator, word); }

uint32_t AddConstantBytes(const void* bytes, uint32_t length) {
  return AddDataItem(state().generator, bytes, length);
}

uint32_t FindConstantBytes(const void* bytes, uint32_t length) {
  return FindDataItem(state().generator, bytes, length);
}

uint32_t PoolConstantBytes(const void* bytes, uint32_t length) {
  uint32_t offset = FindConstantBytes(bytes, length);
  // kNoTarget is the same 0xFFFFFFFF that FindDataItem gives for "not found".
  return offset != kNoTarget ? offset : AddConstantBytes(bytes, length);
}

void Report(CompilerMessage id, const char* text) { CountError(ReportedText(id, text).c_str()); }

void ReportError(const char* message) { CountError(message); }

void ReportErrorWith(const char* messageFormat, const char* text) {
  std::string message(messageFormat);
  size_t at = message.find("%s");
  // Plain text replacement, not printf: other percent signs in the message or in `text` stay as
  // they are, and a null `text` becomes empty.
  if (at != std::string::npos) message.replace(at, 2, text ? text : "");
  CountError(message.c_str());
}

int ErrorCount() { return state().errorCount; }

uint32_t ListingLine() {
  CompilerState& st = state();
  return st.ownLineCount;
}

void ListingWrite(const char* text) { ListingWrite(text, std::strlen(text)); }

// After the text: one event check (and in debug mode a TraceLine) for each
// listing line that follows emitted code.
void ListingWrite(const char* bytes, size_t length) {
  CompilerState& st = state();
  WriteToListing(bytes, length);
  const uint32_t line = ListingLine();
  CodeGenerator* gen = st.generator;
  // Code emitted later on an already marked line leaves the mark pending until a write reaches
  // another line. Without a generator nothing is pending, so the listing can be used alone.
  if (st.lastMarkedLine == line || !LineMarkPending(gen)) return;
  st.markingLine = true;
  EmitWord(gen, OpExceptProcess);
  if (st.debug) {
    EmitWord(gen, OpTraceLine);
    EmitWord(gen, line);
  }
  st.markingLine = false;
  st.lastMarkedLine = line;
  // Has to come after the mark's own words, because EmitWord sets the pending flag again;
  // otherwise every new listing line would get a mark even without new code.
  ClearLineMark(gen);
}

void ListingIndent() {
  // Goes through ListingWrite, so indenting can itself set a due mark.
  for (int32_t i = 0; i < ScopeLevel(); ++i) ListingWrite("    ", 4);
}

// ---- Line table ------------------------------------------------------------------------

const std::vector<LineRange>& LineTable() { return state().lineRanges; }
const std::vector<std::string>& LineTableFiles() { return state().lineFiles; }

std::string LocateSourceIn(const std::vector<LineRange>& lines,
                           const std::vector<std::string>& files, uint32_t pc) {
  // Finds the first range starting after pc, then steps back one: with ranges at 0, 5 and 9, pc 7
  // finds 9 and yields 5. A pc beyond the last start belongs to the last range.
  auto it = std::upper_bound(lines.begin(), lines.end(), pc,
                             [](uint32_t value, const LineRange& r) { return value < r.firstWord; });
  if (it == lines.begin()) return {};
  --it;
  if (it->file < 0 || static_cast<size_t>(it->file) >= files.size()) return {};
  return files[it->file] + ":" + std::to_string(it->line);
}

void NoteDeclarationPlace(const Symbol* variable) {
  CompilerState& st = state();
  const SourceStream* s = CurrentSource();
  if (!s) return;
  try {
    // A second declaration of the same symbol overwrites the first place.
    st.declarations[variable] = {FileIndexOf(s), s->tokenLine};
  } catch (const std::bad_alloc&) {
    // The code is then located as generated code.
  }
}

void LocateAtDeclaration(const Symbol* variable) {
  CompilerState& st = state();
  auto it = variable ? st.declarations.find(variable) : st.declarations.end();
  // Null or a variable with no noted place switches forcing off, so later words follow the current
  // token again. The setting lasts until the next call or reset.
  st.placeForced = it != st.declarations.end();
  if (st.placeForced) st.forcedPlace = it->second;
}

std::string LocateSource(uint32_t pc) {
  const CompilerState& st = state();
  return LocateSourceIn(st.lineRanges, st.lineFiles, pc);
}

}  // namespace ruk
