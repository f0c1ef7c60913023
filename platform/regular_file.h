// Opening the files the tools read (compiled files, project files,
// sources, includes) so that no name can hang or flood them.
//
// The file is opened without blocking (a FIFO without a writer would
// otherwise hold open() forever), then checked with fstat: only a regular
// file of at most `sizeLimit` bytes is accepted. Directories, FIFOs,
// sockets and devices (also behind a symlink: /dev/zero, /dev/urandom) are
// refused before a single byte is read.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

namespace ruk::platform {

enum class RegularFileStatus {
  kOk,
  kCannotOpen,   // missing, unreadable, or open() failed otherwise
  kNotRegular,   // a directory, FIFO, socket or device
  kTooLarge,     // larger than the caller's limit
  kReadFailed,   // a read error, or out of memory while reading
};

// A short English reason for a status, for messages ("not a regular file").
RKP_API const char* RegularFileStatusText(RegularFileStatus status);

// Opens `path` for reading. On kOk returns a blocking descriptor (close it
// with close()) and stores the file's size; otherwise returns -1.
RKP_API int OpenRegularFile(const char* path, uint64_t sizeLimit, uint64_t* size,
                            RegularFileStatus* status);

// Reads the whole regular file into `out` (replacing what it held).
RKP_API RegularFileStatus ReadRegularFile(const char* path, uint64_t sizeLimit, std::string* out);

// Reads exactly `count` bytes (fewer only at the end of the file); the
// number read, or -1 on a read error. Retries interrupted reads.
RKP_API int64_t ReadFully(int fd, void* buffer, uint64_t count);

}  // namespace ruk::platform
