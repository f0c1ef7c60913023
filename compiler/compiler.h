// The compiler's entry point for the programs that embed it (rukrun's host,
// rukc, the benchmarks and tests). The compiler includes nothing above
// itself: the directories, the run's messages and the listing file come in
// through CompilerEnvironment, and the result goes out as a CompiledProgram
// that the embedder hands to the machine or the compiler writes to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ruk {

// Where the code words came from: word `firstWord` and the ones after it up
// to the next range were emitted while `line` of file `file` was read.
struct LineRange {
  uint32_t firstWord;
  int32_t file;  // index into the file names; -1 for generated code
  int32_t line;
};

// A compiled program: the linked code words, the data area and the line
// table that maps code addresses back to source lines.
struct CompiledProgram {
  std::vector<uint32_t> code;
  std::vector<uint8_t> data;
  std::vector<LineRange> lines;   // ordered by firstWord
  std::vector<std::string> files; // the names LineRange::file indexes
};

// "file:line" of the statement that emitted the code word at `pc`, or an
// empty text when unknown.
std::string LocateSourceIn(const std::vector<LineRange>& lines,
                           const std::vector<std::string>& files, uint32_t pc);
inline std::string LocateSourceIn(const CompiledProgram& program, uint32_t pc) {
  return LocateSourceIn(program.lines, program.files, pc);
}

// What the compiler needs from its embedder.
struct CompilerEnvironment {
  // Where the project's sources and includes are looked for first, ending
  // in "/"; the listing file is named relative to it by `openListing`.
  const char* currentDir = "/";
  // Where includes are looked for second, ending in "/".
  const char* plugInDir = "";
  // The messages about the project as a whole ("cannot open", the error
  // summary); null writes them to stderr.
  void (*message)(const char* text) = nullptr;
  // The listing file: a handle, or null when it cannot be created.
  void* (*openListing)(const char* name) = nullptr;
  void (*writeListing)(void* listing, const char* bytes, size_t length) = nullptr;
  // False when the listing could not be written in full.
  bool (*closeListing)(void* listing) = nullptr;
};

enum class ProjectTarget { Program, File };

struct ProjectOptions {
  ProjectTarget target = ProjectTarget::Program;
  const char* outputPath = nullptr;   // the compiled file (ProjectTarget::File)
  const char* listingPath = nullptr;  // written when given
  // How the user named the project (diagnostics name the sources after
  // it); the path that is opened when null.
  const char* displayPath = nullptr;
  CompilerEnvironment environment;
};

struct ProjectOutcome {
  int errors = 0;          // compile errors counted
  bool sawSource = false;  // at least one source line was met
  bool delivered = false;  // `program` holds the result, or the file was written
  CompiledProgram program; // ProjectTarget::Program without errors
  const char* openFailure = nullptr;  // why the project file could not be opened
  bool listingFailed = false;         // the listing file is missing or incomplete
};

// Compiles a project file: 1 when it cannot be opened, 0 otherwise (also with
// compile errors, which are counted in `outcome` and summarised through the
// environment's message sink).
int CompileProjectWith(const char* projectPath, const ProjectOptions& options,
                       ProjectOutcome* outcome);

}  // namespace ruk
