// Named locks shared between the processes of one user: the System
// plug-in's mutexes.
//
// A lock is an advisory lock (flock) on a file in a private per-user lock
// directory. The holder removes the file when it releases the name, so the
// directory does not fill with one file per name ever used; a file left by
// a process that died is reused by the next holder of the name. The name never becomes a path as it stands: it is mapped to a
// file name made of safe characters only, so no name can reach outside the
// directory. Within one process a name that is already held is shared:
// acquiring it again succeeds and raises its use count, as the owner of a
// mutex may acquire it again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ruk::system {

struct NamedLock;

// Acquires the lock `name` without waiting. Returns the lock with its use
// count raised, or null when another process holds it or the lock file
// cannot be made.
NamedLock* AcquireNamedLock(std::string_view name);

// Drops one use; the last use releases the lock.
void ReleaseNamedLock(NamedLock* lock);

// Releases every lock this process holds (the library is unloaded).
void ReleaseAllNamedLocks();

// The file name a lock name maps to: letters, digits, '-' and '_' stay,
// every other byte becomes "%XX"; long names become a hash. Never empty,
// never "." or "..", never holds '/'.
std::string LockFileName(std::string_view name);

// The lock directory ($XDG_RUNTIME_DIR/ruk-mutex, or /tmp/ruk-mutex-<uid>),
// created with mode 0700 when missing. "" when no safe directory exists.
std::string LockDirectory();

}  // namespace ruk::system
