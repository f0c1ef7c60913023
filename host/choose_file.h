// The file dialog of rukrun started without a file.
#pragma once

#include <cstdint>
#include <string>

namespace ruk {

// The record handed to an outside dialog library "gsgetfile.so" through its
// function "gsGetOpenFileName" (int gsGetOpenFileName(RukOpenFileName*),
// nonzero when a file was chosen, the name then in `file`).
struct RukOpenFileName {
  uint32_t structSize;  // sizeof(RukOpenFileName)
  void* owner;          // no owner window: null
  void* instance;       // the program's instance
  const char* filter;   // description, zero, pattern, zero, ..., zero
  uint32_t filterIndex; // 0
  char* file;           // the name buffer, empty on entry
  uint32_t maxFile;     // its size: 260
  uint32_t flags;       // 0x81804: explorer style, file and path must exist, hide read-only
};

// Lets the user choose the file to run: the outside library when it is
// installed, otherwise the toolkit's dialog (loaded only now), otherwise
// a question on the terminal. False when nothing was chosen.
bool ChooseFile(void* instance, std::string* chosen);

}  // namespace ruk
