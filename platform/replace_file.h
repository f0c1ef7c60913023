// Writing an output file so that a failure never leaves a damaged or empty
// file behind: the bytes go to a temporary file in the target's directory,
// and only when every write and the close succeeded is it renamed over the
// target. A failed write (a full disk) removes the temporary file and
// leaves any earlier target untouched.
//
// A target that exists and is not a regular file (a device such as
// /dev/null or /dev/stdout) is written directly, every write checked; it
// is opened without blocking, so a FIFO without a reader fails at once.
#pragma once

#include <cstddef>
#include <string>

#include "platform.h"

namespace ruk::platform {

struct PendingFile {
  std::string target;
  std::string writePath;  // where the bytes go: the temporary file, or the target
  bool viaTemporary = false;
};

// Prepares writing `target`. False (with the reason in `error`) when no
// temporary file can be made beside it.
RKP_API bool BeginReplace(const std::string& target, PendingFile* pending, std::string* error);
// Writes the whole of `bytes` to the pending file, checks the close and
// commits it; on any failure abandons it (the target stays as it was).
RKP_API bool WritePendingFile(PendingFile* pending, const void* bytes, size_t count, std::string* error);
// Renames the temporary file over the target. False (and the temporary
// file removed) when that fails.
RKP_API bool CommitReplace(PendingFile* pending, std::string* error);
// Removes the temporary file; the target stays as it was.
RKP_API void AbandonReplace(PendingFile* pending);

// The whole of `bytes` as the new content of `target`, by the steps above.
RKP_API bool ReplaceFileContents(const std::string& target, const void* bytes, size_t count,
                                 std::string* error);

}  // namespace ruk::platform
