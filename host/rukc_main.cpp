// rukc: compiles a project file into a compiled file instead of running it.
//
//   rukc PROJECT.IN [-o OUT.RUK] [--listing FILE]
//
// Exit codes: 0 written, 1 compile errors (nothing written) or the output
// could not be written, 2 the project cannot be opened or the command line
// is wrong.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "compiler/compiler.h"
#include "host/host.h"
#include "replace_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitWritten = 0;
constexpr int kExitCompileErrors = 1;
constexpr int kExitCannotOpen = 2;

struct CommandLine {
  std::string project;
  std::string output;
  std::string listing;
};

void PrintUsage() {
  std::fputs("usage: rukc PROJECT.IN [-o OUT.RUK] [--listing FILE]\n", stderr);
}

bool ParseCommandLine(int argc, char** argv, CommandLine& line) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-o" || arg == "--listing") && i + 1 < argc) {
      (arg == "-o" ? line.output : line.listing) = argv[++i];
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return false;
    } else if (line.project.empty()) {
      line.project = arg;
    } else {
      return false;
    }
  }
  return !line.project.empty();
}

// The project's name with ".RUK" in place of ".IN" (or added).
std::string DefaultOutput(const std::string& project) {
  std::string out = project;
  size_t n = out.size();
  if (n > 3 && out[n - 3] == '.' && (out[n - 2] == 'I' || out[n - 2] == 'i') &&
      (out[n - 1] == 'N' || out[n - 1] == 'n')) {
    out.resize(n - 3);
  }
  return out + ".RUK";
}

// The compile runs with the project's directory as the current directory of
// the host (as rukrun does), which is where sources and includes are found.
std::string ProjectDirectory(const std::string& project) {
  std::error_code ec;
  fs::path dir = fs::absolute(project, ec).parent_path();
  std::string text = dir.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// The listing is created relative to the host's current directory.
std::string RelativeToDirectory(const std::string& file, const std::string& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  fs::path relative = absolute.lexically_relative(dir);
  return relative.empty() ? absolute.string() : relative.string();
}

// Renames a complete listing into place, or removes the incomplete one.
bool FinishListing(ruk::platform::PendingFile* pending, bool complete) {
  if (!complete) {
    ruk::platform::AbandonReplace(pending);
    return false;
  }
  std::string reason;
  return ruk::platform::CommitReplace(pending, &reason);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (!ParseCommandLine(argc, argv, line)) {
    PrintUsage();
    return kExitCannotOpen;
  }
  std::error_code ec;
  std::string output = line.output.empty() ? DefaultOutput(line.project) : line.output;
  output = fs::absolute(output, ec).string();

  // The host follows its current directory with the process's, so every
  // path is made absolute before it changes.
  std::string project = fs::absolute(line.project, ec).string();
  std::string projectDir = ProjectDirectory(line.project);
  ruk::SetCurDir(projectDir.c_str());
  // The listing is written to a temporary file beside it and renamed into
  // place only when complete.
  ruk::platform::PendingFile pendingListing;
  std::string listing;
  if (!line.listing.empty()) {
    std::string reason;
    if (!ruk::platform::BeginReplace(fs::absolute(line.listing, ec).string(), &pendingListing, &reason)) {
      std::fprintf(stderr, "rukc: cannot write the listing '%s' (%s)\n", line.listing.c_str(), reason.c_str());
      return kExitCompileErrors;
    }
    listing = RelativeToDirectory(pendingListing.writePath, projectDir);
  }

  ruk::ProjectOptions options;
  options.target = ruk::ProjectTarget::File;
  options.outputPath = output.c_str();
  options.listingPath = listing.empty() ? nullptr : listing.c_str();
  options.displayPath = line.project.c_str();
  options.environment = ruk::HostCompilerEnvironment(false);
  ruk::ProjectOutcome outcome;
  const int opened = ruk::CompileProjectWith(project.c_str(), options, &outcome);
  if (!line.listing.empty() && !FinishListing(&pendingListing, opened == 0 && !outcome.listingFailed) &&
      opened == 0) {
    std::fprintf(stderr, "rukc: cannot write the listing '%s'\n", line.listing.c_str());
    ruk::CloseRunLog();
    return kExitCompileErrors;
  }
  if (opened == 1) {
    std::fprintf(stderr, "rukc: cannot open the project '%s' (%s)\n", line.project.c_str(),
                 outcome.openFailure ? outcome.openFailure : "cannot open");
    return kExitCannotOpen;
  }
  ruk::CloseRunLog();
  if (outcome.errors != 0 || !outcome.sawSource) return kExitCompileErrors;
  return outcome.delivered ? kExitWritten : kExitCompileErrors;
}
