// The code buffer and the shared compiler operations.
//
// One CodeGenerator per compile holds the code area and the data area,
// appends instruction words, hands out labels, patches forward jumps, pools
// constant data items, links label ids to code addresses and finally writes
// a compiled file or gives code and data as a compiled program. Beside it live the
// operations every compiler module uses: reporting errors, writing the
// listing and marking listing lines in the code (the event checks).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/messages.h"

namespace ruk {

struct SourceStream;
struct Symbol;

inline constexpr uint32_t kCodeCapacityWords = 1u << 20;  // 1,048,576 words
inline constexpr uint32_t kDataCapacityBytes = 1u << 20;  // 1,048,576 bytes
inline constexpr uint32_t kNoTarget = 0xFFFFFFFFu;        // placeholder / unknown id

extern const char kCodeGeneratorTag[];  // "hCodeGenerator"

// The areas come zero-filled from calloc, whose fresh pages need no clearing,
// so a compile touches only the memory it uses.
struct FreeBlock {
  void operator()(void* block) const { std::free(block); }
};

struct CodeGenerator {
  const char* tag = kCodeGeneratorTag;
  std::unique_ptr<uint32_t[], FreeBlock> code;  // kCodeCapacityWords words
  std::unique_ptr<uint8_t[], FreeBlock> data;   // kDataCapacityBytes bytes
  uint32_t codeCount = 0;
  uint32_t dataSize = 0;             // always a multiple of 4
  uint32_t labelCounter = 0;
  bool lineMarkPending = false;  // code was emitted since the last line mark

  // A full area is reported once per compile.
  bool codeOverflowReported = false;
  bool dataOverflowReported = false;
  // Content of each data item -> offset of the first item with it.
  std::unordered_map<std::string, uint32_t> dataIndex;
};

// ---- The code generator -------------------------------------------------------

CodeGenerator* CreateCodeGenerator();  // null when memory runs out (the code 5)
void DestroyCodeGenerator(CodeGenerator* gen);

void EmitWord(CodeGenerator* gen, uint32_t word);
// Emit the instruction with `target` (a label id, or kNoTarget as a
// placeholder); give the index of the operand word.
uint32_t EmitJump(CodeGenerator* gen, uint32_t target);
uint32_t EmitBranchTrue(CodeGenerator* gen, uint32_t target);
uint32_t EmitBranchFalse(CodeGenerator* gen, uint32_t target);
void PatchWord(CodeGenerator* gen, uint32_t index, uint32_t value);  // ignored past the area
uint32_t CodeWordCount(const CodeGenerator* gen);
// A label at the current end of code: its id, or 0xFFFFFFFF / 0xFFFFFFFE when
// the symbol tables could not make it.
uint32_t PlaceLabel(CodeGenerator* gen);

uint32_t AddDataItem(CodeGenerator* gen, const void* bytes, uint32_t length);
// Offset of the first identical item, or 0xFFFFFFFF.
uint32_t FindDataItem(const CodeGenerator* gen, const void* bytes, uint32_t length);
// Copies the item's content, at most `capacity` bytes; gives the bytes copied.
uint32_t CopyDataItem(const CodeGenerator* gen, void* destination, uint32_t offset,
                      uint32_t capacity);
uint32_t DataItemLength(const CodeGenerator* gen, uint32_t offset);  // 0 when there is none
// Pointer to the item's content (DataItemLength bytes), null when there is none.
const uint8_t* DataItemBytes(const CodeGenerator* gen, uint32_t offset);

void LinkCode(CodeGenerator* gen);
int WriteCompiledFile(const CodeGenerator* gen, const char* path);  // 0 or -1
// The linked code and the data area with the line table of the compile.
CompiledProgram TakeProgram(const CodeGenerator* gen);

uint32_t LineMarkPending(const CodeGenerator* gen);  // 1 when a mark is due, else 0
void ClearLineMark(CodeGenerator* gen);

// ---- Patch lists -------------------------------------------------------------------

// A circular doubly linked list; the list itself is its head node.
struct PatchNode {
  uint32_t index = 0;
  PatchNode* next = nullptr;
  PatchNode* previous = nullptr;
};
using PatchList = PatchNode;

void PatchListInit(PatchList* list);
// Emits Jump with a placeholder and records its operand; null when memory runs out.
PatchNode* PatchListAddJump(PatchList* list, CodeGenerator* gen);
void PatchListPatch(PatchList* list, CodeGenerator* gen, uint32_t labelId);
void PatchListFree(PatchList* list);

// ---- Compiler-wide state ------------------------------------------------------------

// Resets the state of one compile: error count 0, debug flag 0, last marked
// line -1, no listing, no current generator, an empty line table.
void ResetCompilerState();
void SetCurrentGenerator(CodeGenerator* gen);
CodeGenerator* CurrentGenerator();
// Where the listing text goes. Without a writer only its lines are counted.
struct ListingSink {
  void* target = nullptr;
  void (*write)(void* target, const char* bytes, size_t length) = nullptr;
};
void SetListing(ListingSink listing);
ListingSink Listing();
void SetDebugFlag(bool on);
bool DebugFlag();
int32_t LastMarkedLine();

// ---- Shared compiler operations (on the current generator) ------------------------

void Emit(uint32_t word);
uint32_t AddConstantBytes(const void* bytes, uint32_t length);
uint32_t FindConstantBytes(const void* bytes, uint32_t length);
// The offset of the item with these bytes: the first identical one, or a new one.
uint32_t PoolConstantBytes(const void* bytes, uint32_t length);

// Count one error with the text of `id` (see ReportedText), "%s" replaced by
// `text`; written and printed as ReportError does.
void Report(CompilerMessage id, const char* text = nullptr);

// Count one error and write `message` unchanged to the listing; also print
// "path:line:column: error: ..." with the source line and a caret for the
// current token of the current stream on the diagnostic stream.
void ReportError(const char* message);
// The same with `text` put in for the message's one "%s" (literally).
void ReportErrorWith(const char* messageFormat, const char* text);
int ErrorCount();

// Writes `text` to the listing literally, then sets a line mark when due:
// ExceptProcess (and TraceLine n in debug mode) once per listing line that
// follows emitted code.
void ListingWrite(const char* text);
void ListingWrite(const char* bytes, size_t length);
uint32_t ListingLine();   // the value of __LINE__
void ListingIndent();     // four spaces per scope level above 0

// ---- Diagnostics ---------------------------------------------------------------------

// Where diagnostics go (stderr by default; null silences them).
void SetDiagnosticStream(std::FILE* stream);
// The name printed for errors found outside any source file (the project).
void SetDiagnosticFallbackPath(const char* path);

// ---- Line table (runtime positions) ----------------------------------------------------

// "file:line" of the statement that emitted the code word at `pc`, or an
// empty text when unknown. The table survives the end of the compile, until
// the next one starts.
std::string LocateSource(uint32_t pc);
// Notes the current token's place as where global `variable` is declared;
// code emitted after LocateAtDeclaration(variable) is located there (null
// goes back to the current source).
void NoteDeclarationPlace(const Symbol* variable);
void LocateAtDeclaration(const Symbol* variable);
const std::vector<LineRange>& LineTable();
const std::vector<std::string>& LineTableFiles();

}  // namespace ruk
