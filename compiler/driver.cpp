// The compile driver: reads the project file, compiles every source file it
// names into one program, handles include statements, adds the start-up
// sequence, "@Starter" and "@Terminator", links, and gives the program to
// its embedder (rukrun's host) or writes it to a compiled file (rukc).
#include "compiler/driver.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "compiler/codegen.h"
#include "compiler/diagnostics.h"
#include "compiler/compiler.h"
#include "compiler/compiler_state.h"
#include "compiler/declarations.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"
#include "platform.h"
#include "regular_file.h"
#include "vm/opcodes.h"

namespace ruk {
namespace {

constexpr char kSeparator[] = "/* --------------------------------------------------------- */\n";
using platform::kPathBufferSize;
constexpr size_t kMaxIncludeDepth = 64;  // files open at once, the project's source included
constexpr uint64_t kMaxProjectBytes = 16u << 20;  // a project file lists file names

struct DriverState {
  uint32_t sourceNumber = 0;
  uint32_t globalWordCount = 0;
  uint32_t globalsOperandAtEntry = 0;  // AddStackToSp operand of the start-up sequence
  uint32_t globalsOperandAtExit = 0;   // SubStackToSp operand
  Symbol* starter = nullptr;
  Symbol* terminator = nullptr;
  CompilerEnvironment environment;
  void* listing = nullptr;  // the embedder's listing file, when one is written
  bool listingFailed = false;  // the listing file could not be made or written in full
  std::vector<Symbol*> prototypes;    // script functions declared by prototypes
  std::vector<std::string> openFiles; // canonical paths of the files being compiled
  std::string displayPrefix;          // how the user reaches the project's directory
};

DriverState g;

void Emit2(uint32_t opcode, uint32_t operand) {
  Emit(opcode);
  Emit(operand);
}

// The identity of a file for include-cycle detection.
std::string CanonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  return path;
}

bool IsOpenFile(const std::string& canonical) {
  for (const std::string& open : g.openFiles) {
    if (open == canonical) return true;
  }
  return false;
}

// dir + name when the two fit a path buffer; empty otherwise.
std::string JoinIfFits(const char* dir, const char* name) {
  if (std::strlen(dir) + std::strlen(name) >= kPathBufferSize) return {};
  return std::string(dir) + name;
}

bool DefineType(const char* name, uint32_t size, uint32_t category) {
  Symbol* type = AddSymbol(name, kPublicLevel, 0);
  return type && MakeType(type, size, category) == 0;
}

Symbol* DefineEntryFunction(const char* name) {
  Symbol* function = AddSymbol(name, kPublicLevel, 0);
  if (!function || MakeFunction(function) != 0) return nullptr;
  return function;
}

// The built-in types (ids 0 to 6) and the entry functions (ids 0 to 2).
bool DefineBuiltIns() {
  static const struct {
    const char* name;
    uint32_t size;
    uint32_t category;
  } kTypes[] = {
      {"int", 4, kCategorySigned},    {"uint", 4, kCategoryUnsigned},
      {"bool", 1, kCategoryBool},     {"void", 0, kCategoryUnsigned},
      {"module", 4, kCategoryModule}, {"string", 4, kCategoryString},
      {"handle", 4, kCategoryHandle},
  };
  for (const auto& type : kTypes) {
    if (!DefineType(type.name, type.size, type.category)) return false;
  }
  Symbol* startUp = DefineEntryFunction("StartUp");
  if (!startUp) return false;
  SetReturnType(startUp, kTypeInt);  // StartUp must be int StartUp()
  g.starter = DefineEntryFunction("@Starter");
  if (!g.starter) return false;
  g.terminator = DefineEntryFunction("@Terminator");
  return g.terminator != nullptr;
}

// Code word 0: reserve the globals, run @Starter, StartUp, @Terminator, drop
// the globals, and end with an empty stack. The global word count is
// patched in at the end.
void EmitStartUpSequence(Symbol* startUp) {
  Emit(OpAddStackToSp);
  g.globalsOperandAtEntry = CodeWordCount(CurrentGenerator());
  Emit(kNoTarget);
  Emit2(OpCall, static_cast<uint32_t>(FunctionId(g.starter)));
  Emit2(OpCall, static_cast<uint32_t>(FunctionId(startUp)));
  Emit2(OpCall, static_cast<uint32_t>(FunctionId(g.terminator)));
  Emit(OpSubStackToSp);
  g.globalsOperandAtExit = CodeWordCount(CurrentGenerator());
  Emit(kNoTarget);
  Emit(OpReturn);
}

// ---- @Starter and @Terminator ----------------------------------------------

uint32_t AddressOf(const Symbol* variable) { return static_cast<uint32_t>(Address(variable)); }

// Initial values of one scope and owner: numbers, then modules, then strings.
void EmitInitialisation(int32_t level, uint32_t owner) {
  for (uint32_t category : {kCategoryUnsigned, kCategorySigned, kCategoryBool}) {
    ForEachVariable(level, category, owner, [](Symbol* variable) {
      uint32_t value = InitialValue(variable);
      if (value == 0) return;
      Emit2(OpPushImmediate, value);
      Emit2(OpStackToMem, AddressOf(variable));
    });
  }
  ForEachVariable(level, kCategoryModule, owner, [](Symbol* variable) {
    uint32_t value = InitialValue(variable);
    if (value == 0) return;
    // The name string stays in Temp while LoadModule turns its handle on the
    // stack into the module handle; it is deleted afterwards. A failure is
    // reported at the variable's declaration.
    LocateAtDeclaration(variable);
    Emit(OpCreateString);
    Emit(OpPopTemp);
    Emit(OpPushTemp);
    Emit2(OpCopyConstString, value - 1);
    Emit(OpLoadModule);
    Emit(OpPushTemp);
    Emit(OpDeleteString);
    Emit2(OpStackToMem, AddressOf(variable));
    LocateAtDeclaration(nullptr);
  });
  ForEachVariable(level, kCategoryString, owner, [](Symbol* variable) {
    Emit(OpCreateString);
    Emit2(OpStackToMem, AddressOf(variable));
  });
}

void EmitRelease(int32_t level, uint32_t owner) {
  ForEachVariable(level, kCategoryString, owner, [](Symbol* variable) {
    Emit2(OpMemToStack, AddressOf(variable));
    Emit(OpDeleteString);
  });
  ForEachVariable(level, kCategoryModule, owner, [](Symbol* variable) {
    Emit2(OpMemToStack, AddressOf(variable));
    Emit(OpUnloadModule);
  });
}

// Public globals first, then each file's private globals in file order.
template <typename Step>
void ForEachScopeAndOwner(Step step) {
  step(kPublicLevel, 0u);
  for (uint32_t owner = 0; owner <= g.sourceNumber; ++owner) step(kPrivateLevel, owner);
}

void EmitInternalRoutine(Symbol* routine, void (*step)(int32_t, uint32_t)) {
  MarkDefined(routine);
  SetFunctionAddress(routine, CodeWordCount(CurrentGenerator()));
  ForEachScopeAndOwner(step);
  Emit(OpReturn);
}

// A script function that only a prototype declared would be entered at code
// word 0 by a call or an event; it is an error.
void ReportPrototypesWithoutDefinition() {
  for (Symbol* function : g.prototypes) {
    if (IsDefined(function) <= 0) {
      Report(CompilerMessage::PrototypeOnly, function->name);
    }
  }
}

// ---- The project file ----------------------------------------------------------

// Reads one project line into `line` (at most 259 bytes, as the line buffer
// of the device did). The line feed is removed, and the carriage return
// before it, since project files written on the handheld end lines with CR LF.
bool ReadProjectLine(std::FILE* file, char (&line)[kPathBufferSize]) {
  if (!std::fgets(line, sizeof line, file)) return false;
  if (char* feed = std::strchr(line, '\n')) {
    if (feed > line && feed[-1] == '\r') --feed;
    *feed = '\0';
  }
  return true;
}

// The project file, opened without blocking and only when it is a regular
// file of sensible size: a FIFO, a directory or a device (also behind a
// symlink) is "cannot open". Null with the reason on failure.
std::FILE* OpenProjectFile(const char* path, const char** failure) {
  platform::RegularFileStatus status;
  const int fd = platform::OpenRegularFile(path, kMaxProjectBytes, nullptr, &status);
  if (fd < 0) {
    *failure = platform::RegularFileStatusText(status);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    *failure = platform::RegularFileStatusText(platform::RegularFileStatus::kCannotOpen);
  }
  return file;
}

// Editors may save a UTF-8 file with a byte-order mark; it is not part of
// the first line.
void SkipByteOrderMark(std::FILE* file) {
  unsigned char mark[3];
  size_t n = std::fread(mark, 1, 3, file);
  if (n != 3 || mark[0] != 0xEF || mark[1] != 0xBB || mark[2] != 0xBF) std::rewind(file);
}

// The directory part of a path as the user wrote it ("" for a bare name).
std::string DirectoryPrefix(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
}

// Messages about the project as a whole go to the embedder (rukrun's
// Log.txt); without a sink (rukc) to stderr.
void DriverMessage(const char* text) {
  if (g.environment.message) {
    g.environment.message(text);
  } else {
    std::fputs(text, stderr);
  }
}

// Compiles one source line of the project file.
void CompileProjectSource(const char* line, bool& sawSource) {
  std::string path = JoinIfFits(g.environment.currentDir, line);
  if (path.empty()) path = line;
  std::string display = g.displayPrefix + line;
  SourceStream* stream = OpenSourceFile(path.c_str(), display.c_str());
  if (!stream) {
    DriverMessage(ProjectText(ProjectMessage::CannotOpenSource, path).c_str());
  }
  sawSource = true;
  g.openFiles.push_back(CanonicalPath(path));
  CompileSource(stream);
  g.openFiles.pop_back();
  CloseSource(stream);
}

}  // namespace

// ---- State shared with the declaration and statement compilers -------------

uint32_t CurrentSourceNumber() { return g.sourceNumber; }

uint32_t AllocateGlobalWords(uint32_t words) {
  uint32_t first = g.globalWordCount;
  g.globalWordCount += words;
  return first;
}

uint32_t GlobalWordCount() { return g.globalWordCount; }

void NotePrototype(Symbol* function) { g.prototypes.push_back(function); }

// ---- The steps of one compile ------------------------------------------------

bool BeginCompile(int writesListing, const char* listingName) {
  ResetCompilerState();
  const char* name = listingName ? listingName : "_source.log";
  g.listing = nullptr;
  if (writesListing && g.environment.openListing) g.listing = g.environment.openListing(name);
  g.listingFailed = writesListing && !g.listing;  // its lines are still counted
  if (g.listing) SetListing({g.listing, g.environment.writeListing});
  g.sourceNumber = 0;
  g.prototypes.clear();
  g.openFiles.clear();

  InitSymbols();
  CodeGenerator* gen = CreateCodeGenerator();
  SetCurrentGenerator(gen);
  g.globalWordCount = 0;
  if (!gen) {
    // Nothing can be compiled without the code area; the compile ends with
    // this one error.
    Report(CompilerMessage::OutOfMemory);
    return false;
  }

  if (PushScope() != 0 || PushScope() != 0) Report(CompilerMessage::OutOfMemory);
  if (!DefineBuiltIns()) Report(CompilerMessage::OutOfMemory);
  Symbol* startUp = LookupSymbol("StartUp");
  if (IsFunction(startUp) && g.starter && g.terminator) EmitStartUpSequence(startUp);
  return true;
}

void EndCompile() {
  DestroyCodeGenerator(CurrentGenerator());
  SetCurrentGenerator(nullptr);
  FreeSymbols();
  SetListing({});
  if (g.listing && g.environment.closeListing && !g.environment.closeListing(g.listing)) g.listingFailed = true;
  g.listing = nullptr;
  g.prototypes.clear();
  g.openFiles.clear();
}

void SetDebugMode() { SetDebugFlag(true); }

void CompileSource(SourceStream* stream) {
  g.sourceNumber += 1;
  SourceRead(stream);
  CompileTopLevel(stream);
}

void CompileTopLevel(SourceStream* stream) {
  ListingWrite(kSeparator);
  Token token;
  Compiler c(stream, token);
  c.Next();
  while (c.token.code != TokenEnd) {
    switch (c.token.code) {
      case TokenInclude:
        CompileInclude(c);
        break;
      case TokenPublic:
        CompilePublic(c);
        break;
      default:
        CompilePrivate(c);
        break;
    }
  }
  ListingWrite(kSeparator);
}

void CompileInclude(Compiler& c) {
  ListingWrite("include( ");
  c.Next();
  c.Expect(TokenLeftParen, "(");
  if (c.token.code != TokenString) {
    Report(CompilerMessage::IncludeNameMissing);
  } else {
    // An include name costs no data space: only a literal used as a string
    // makes a data item.
    char name[kLiteralCapacity + 1] = {};
    std::memcpy(name, c.token.literal, c.token.literalLength);
    ListingWrite("\"");
    ListingWrite(name);
    ListingWrite("\" );\n");

    // Both spellings of a path separator find the same file.
    for (char* c = name; *c; ++c) {
      if (*c == '\\') *c = '/';
    }
    SourceStream* included = nullptr;
    std::string display;
    std::string opened;
    std::string inCurrent = JoinIfFits(g.environment.currentDir, name);
    if (!inCurrent.empty()) {
      display = g.displayPrefix + name;
      included = OpenSourceFile(inCurrent.c_str(), display.c_str());
      if (included) opened = inCurrent;
    }
    if (!included) {
      std::string inPlugIns = JoinIfFits(g.environment.plugInDir, name);
      if (!inPlugIns.empty()) {
        included = OpenSourceFile(inPlugIns.c_str());
        if (included) opened = inPlugIns;
      }
    }
    if (!included) {
      Report(CompilerMessage::IncludeCannotOpen, name);
    } else {
      std::string canonical = CanonicalPath(opened);
      if (g.openFiles.size() >= kMaxIncludeDepth) {
        // Each level of inclusion is one level of recursion.
        CloseSource(included);
        Report(CompilerMessage::IncludeTooDeep, name);
      } else if (IsOpenFile(canonical)) {
        // A file that includes itself, directly or through others.
        CloseSource(included);
        Report(CompilerMessage::IncludeCycle, name);
      } else {
        g.openFiles.push_back(canonical);
        SourceRead(included);
        CompileTopLevel(included);
        g.openFiles.pop_back();
        CloseSource(included);
      }
    }
  }
  c.Next();
  c.Expect(TokenRightParen, ")");
  c.Expect(TokenSemicolon, ";");
}

void FinishCompile() {
  CodeGenerator* gen = CurrentGenerator();
  PatchWord(gen, g.globalsOperandAtEntry, g.globalWordCount);
  PatchWord(gen, g.globalsOperandAtExit, g.globalWordCount);
  if (g.starter) EmitInternalRoutine(g.starter, EmitInitialisation);
  if (g.terminator) EmitInternalRoutine(g.terminator, EmitRelease);

  Symbol* startUp = LookupSymbol("StartUp");
  if (!IsFunction(startUp) || IsDefined(startUp) <= 0) {
    Report(CompilerMessage::NoStartUp);
  }
  ReportPrototypesWithoutDefinition();
  LinkCode(gen);
}

// ---- Whole projects ------------------------------------------------------------

int CompileProjectWith(const char* projectPath, const ProjectOptions& options,
                       ProjectOutcome* outcome) {
  ProjectOutcome result;
  std::FILE* project = OpenProjectFile(projectPath, &result.openFailure);
  if (!project) {
    if (outcome) *outcome = result;
    return 1;
  }
  g.environment = options.environment;
  const char* display = options.displayPath ? options.displayPath : projectPath;
  g.displayPrefix = DirectoryPrefix(display);
  SetDiagnosticFallbackPath(display);

  bool ready = BeginCompile(options.listingPath != nullptr, options.listingPath);
  if (g.listingFailed) {
    std::fputs(ProjectText(ProjectMessage::CannotWriteListing, options.listingPath).c_str(), stderr);
  }
  if (ready) {
    SkipByteOrderMark(project);
    char line[kPathBufferSize];
    while (ReadProjectLine(project, line)) {
      if (line[0] == '-') {
        if (line[1] == 'D') SetDebugMode();
        continue;
      }
      if (line[0] == '\0') continue;
      CompileProjectSource(line, result.sawSource);
    }
    FinishCompile();
  }

  FinishDiagnostics();
  result.errors = ErrorCount();
  if (ready && result.sawSource && result.errors == 0) {
    if (options.target == ProjectTarget::Program) {
      try {
        result.program = TakeProgram(CurrentGenerator());
        result.delivered = true;
      } catch (const std::bad_alloc&) {
        DriverMessage(ProjectText(ProjectMessage::ProjectOutOfMemory).c_str());
      }
    } else {
      result.delivered = WriteCompiledFile(CurrentGenerator(), options.outputPath) == 0;
    }
  } else {
    DriverMessage(ProjectText(ProjectMessage::ErrorSummary, std::to_string(result.errors)).c_str());
  }
  EndCompile();
  result.listingFailed = g.listingFailed;
  std::fclose(project);
  g.environment = CompilerEnvironment{};
  if (outcome) *outcome = std::move(result);
  return 0;
}

}  // namespace ruk
