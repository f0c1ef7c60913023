// The File plug-in loaded into the test process: opening, reading in text
// mode, writing, the current directory, every invalid-handle and
// out-of-memory path, and writing out streams left open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io_host.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

// The first word of the event raised by a failed open. 0x80000000 is too large for a positive
// int32_t, so the cast turns it into -2147483648, the same 32 bits.
constexpr int32_t kCannotOpen = static_cast<int32_t>(0x80000000u);

class FilePlugin : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may call exports
  // without checking the load again.
  void SetUp() override { ASSERT_TRUE(file.Loaded()); }

  RukString Str(const std::string& text) { return host.NewString(text); }
  RukWord Open(const std::string& path) { return file.Call("Open", {Str(path)}); }
  RukWord Create(const std::string& path) { return file.Call("Create", {Str(path)}); }
  void Puts(RukWord f, const std::string& text) { file.Call("Puts", {f, Str(text)}); }
  // Gets as the program sees it: the text, or nullopt-like "<0>" for 0.
  std::string Gets(RukWord f) {
    const RukWord s = file.Call("Gets", {f});
    // 0 means that no string was made, while the end of the stream gives a live string with no
    // bytes. The marker keeps the two apart.
    if (s == 0) return "<0>";
    EXPECT_TRUE(host.IsLive(s));
    return host.Text(s);
  }
  RukWord IsEnd(RukWord f) { return file.Call("IsEnd", {f}); }

  // Members are built in this order and destroyed in reverse. The plug-in is therefore loaded
  // after the events are cleared and unloaded before the scope's final reset, which also drops
  // events raised during unloading.
  IoHostScope scope;
  IoHost& host = IoHost::Get();
  LoadedPlugin file{"File"};
  TempDir dir;
};

// ---- Opening --------------------------------------------------------------

struct OpenCase {
  const char* function;
  // Passes the word 0 as the name; otherwise a host string is passed, even for an empty path.
  bool nameIsZero;
  const char* path;  // relative to the test directory
  Event event;
};

// Each case must give handle 0 and exactly one event: code 3 when the name is the word 0,
// kCannotOpen when a name is there but cannot be opened.
TEST_F(FilePlugin, OpenFailuresGiveZeroAndTheirEvent) {
  dir.Write("present.txt", "x\n");
  ASSERT_EQ(mkdir(dir.File("subdir").c_str(), 0700), 0);
  const std::vector<OpenCase> cases = {
      {"Open", true, "", {3, 0}},
      {"Create", true, "", {3, 0}},
      {"AppendOpen", true, "", {3, 0}},
      {"Open", false, "missing.txt", {kCannotOpen, 0}},
      {"Open", false, "", {kCannotOpen, 0}},
      {"Open", false, "subdir", {kCannotOpen, 0}},
      {"Create", false, "subdir", {kCannotOpen, 0}},
      {"AppendOpen", false, "subdir", {kCannotOpen, 0}},
      {"Create", false, "no/such/dir/x.txt", {kCannotOpen, 0}},
      {"AppendOpen", false, "no/such/dir/x.txt", {kCannotOpen, 0}},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.path);
    // Events() keeps adding to its list until it is cleared, so without this the second case would
    // still see the first one's event.
    host.ClearEvents();
    // An empty path stays an empty name instead of being joined to the test directory.
    const std::string full = c.path[0] == 0 ? "" : dir.File(c.path);
    const RukWord name = c.nameIsZero ? 0 : Str(full);
    EXPECT_EQ(file.Call(c.function, {name}), 0u);
    EXPECT_EQ(host.Events(), (std::vector<Event>{c.event}));
  }
}

TEST_F(FilePlugin, OpeningAFifoWithoutWriterDoesNotHang) {
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  const RukWord f = Open(dir.File("fifo"));  // opens at once
  // A refused open and a usable stream both pass; what counts is that the call returned. With no
  // writer, a stream must be at its end after the first read.
  if (f != 0) {
    EXPECT_EQ(Gets(f), "");
    EXPECT_EQ(IsEnd(f), 1u);
    // The stream must be closed before the Create below, since an open read end would count as a
    // reader of the FIFO.
    file.Call("Close", {f});
  }
  // Writing to a FIFO nobody reads fails instead of waiting.
  EXPECT_EQ(Create(dir.File("fifo")), 0u);
}

TEST_F(FilePlugin, HandlesAreEvenNonZeroWordsAndDistinct) {
  dir.Write("a.txt", "");
  const RukWord a = Open(dir.File("a.txt"));
  const RukWord b = Open(dir.File("a.txt"));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(a & 1u, 0u);
  // The same file opened twice still gives two independent handles.
  EXPECT_NE(a, b);
  file.Call("Close", {a});
  file.Call("Close", {b});
  EXPECT_TRUE(host.Events().empty());
}

// ---- Invalid handles --------------------------------------------------------

TEST_F(FilePlugin, InvalidHandlesTakeTheNullPathEverywhere) {
  dir.Write("a.txt", "line\n");
  const RukWord closed = Open(dir.File("a.txt"));
  ASSERT_NE(closed, 0u);
  file.Call("Close", {closed});
  // Filled with a non-zero pattern, the block is readable memory that never was a stream, so a
  // handle check cannot pass just because the address can be read.
  void* block = host.Block(64);
  std::memset(block, 0xAB, 64);
  const RukWord stranger = static_cast<RukWord>(reinterpret_cast<uintptr_t>(block));
  const RukWord aString = Str("not a file");
  // The list mixes zero, odd and small words, a high address, a handle already closed, a foreign
  // block and a live host string.
  const std::vector<RukWord> handles = {0, 1, 7, 0x1000, 0xFFFFFFFEu, closed, stranger, aString};
  for (RukWord h : handles) {
    SCOPED_TRACE(h);
    host.ClearEvents();
    EXPECT_EQ(file.Call("Close", {h}), 0u);
    EXPECT_EQ(file.Call("Puts", {h, Str("text\n")}), 0u);
    EXPECT_EQ(file.Call("Gets", {h}), 0u);
    // An invalid handle counts as being at its end, so a script looping until IsEnd stops.
    EXPECT_EQ(file.Call("IsEnd", {h}), 1u);
    EXPECT_TRUE(host.Events().empty());
  }
  // The Puts through the closed handle must not have reached the file it once stood for.
  EXPECT_EQ(dir.Read("a.txt"), "line\n");
}

TEST_F(FilePlugin, PutsOfTextZeroWritesNothing) {
  const RukWord f = Create(dir.File("out.txt"));
  ASSERT_NE(f, 0u);
  EXPECT_EQ(file.Call("Puts", {f, 0}), 0u);
  file.Call("Puts", {f, host.NewUnwrittenString()});
  file.Call("Close", {f});
  EXPECT_EQ(dir.Read("out.txt"), "");
  EXPECT_TRUE(host.Events().empty());
}

// ---- Reading ---------------------------------------------------------------

struct ReadCase {
  const char* name;
  // A std::string rather than a C string, so that zero bytes inside the content survive.
  std::string bytes;
  std::vector<std::string> lines;  // Gets results until the end
  std::vector<RukWord> ends;       // IsEnd after each
};

// Only a CR directly before an LF is dropped: "A\r\r\n" reads as "A\r\n". IsEnd turns 1 once a
// read has run into the end. After "B\n" it is still 0 and one more Gets gives "", whereas an
// unterminated "last" meets the end itself and gives 1 at once.
std::vector<ReadCase> ReadCases() {
  const std::string longLine(300, 'L');
  const std::string veryLong(100000, 'v');
  // The CR is at offset 4096 and the LF at 4097, just past the first 4096 bytes.
  const std::string acrossPieces = std::string(4096, 'p') + "\r\n";
  return {
      {"two lines", "A\nB\n", {"A\n", "B\n", ""}, {0, 0, 1}},
      {"crlf", "A\r\nB\r\n", {"A\n", "B\n", ""}, {0, 0, 1}},
      {"no final line feed", "A\nlast", {"A\n", "last", ""}, {0, 1, 1}},
      {"lone cr stays", "A\rB\n\r", {"A\rB\n", "\r", ""}, {0, 1, 1}},
      {"cr cr lf", "A\r\r\n", {"A\r\n", ""}, {0, 1}},
      {"empty file", "", {""}, {1}},
      {"empty lines", "\n\r\n\n", {"\n", "\n", "\n", ""}, {0, 0, 0, 1}},
      {"300 bytes", longLine + "\n", {longLine + "\n", ""}, {0, 1}},
      {"100000 bytes", veryLong + "\r\n" + "x", {veryLong + "\n", "x"}, {0, 1}},
      {"crlf across a piece", acrossPieces + "y\n", {std::string(4096, 'p') + "\n", "y\n"}, {0, 0}},
      {"zero bytes kept", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}, {0}},
      {"high bytes", "\x82\xa0\xff\n", {"\x82\xa0\xff\n"}, {0}},
  };
}

TEST_F(FilePlugin, ReadsLinesWholeInTextMode) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    dir.Write("in.txt", c.bytes);
    const RukWord f = Open(dir.File("in.txt"));
    ASSERT_NE(f, 0u);
    // Holds for the empty file too: opening does not look ahead, and only a read finds the end.
    EXPECT_EQ(IsEnd(f), 0u);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(Gets(f), c.lines[i]) << "line " << i;
      EXPECT_EQ(IsEnd(f), c.ends[i]) << "line " << i;
    }
    file.Call("Close", {f});
  }
  EXPECT_TRUE(host.Events().empty());
}

TEST_F(FilePlugin, ReadingAStreamOpenedForWritingEndsAtOnce) {
  const RukWord f = Create(dir.File("out.txt"));
  ASSERT_NE(f, 0u);
  EXPECT_EQ(IsEnd(f), 0u);
  EXPECT_EQ(Gets(f), "");
  EXPECT_EQ(IsEnd(f), 1u);  // a read loop over it stops
  // Having hit the end while reading must not stop later writes to the same stream.
  Puts(f, "still writable\n");
  file.Call("Close", {f});
  EXPECT_EQ(dir.Read("out.txt"), "still writable\n");
}

TEST_F(FilePlugin, EachGetsHandsOverANewString) {
  dir.Write("in.txt", "same\nsame\n");
  const RukWord f = Open(dir.File("in.txt"));
  const RukWord a = file.Call("Gets", {f});
  const RukWord b = file.Call("Gets", {f});
  // The second string is made while the first is still live, so equal text must not lead to a
  // shared handle.
  EXPECT_NE(a, b);
  EXPECT_EQ(host.Text(a), host.Text(b));
  file.Call("Close", {f});
}

// ---- Writing ---------------------------------------------------------------

TEST_F(FilePlugin, WritesBytesAsGiven) {
  const RukWord f = Create(dir.File("out.txt"));
  ASSERT_NE(f, 0u);
  Puts(f, "abc\n");
  Puts(f, "");
  Puts(f, "x\r\ny");
  // The string has 10 bytes, 5 for "up to", a zero and 4 for "here". Puts stops at the zero, so
  // only "up to" arrives. The CR LF above is written unchanged, as line ends are converted on
  // reading only.
  Puts(f, std::string("up to\0here", 10));
  file.Call("Close", {f});
  EXPECT_EQ(dir.Read("out.txt"), "abc\nx\r\nyup to");
}

TEST_F(FilePlugin, CreateEmptiesAndAppendOpenAppendsOrCreates) {
  dir.Write("old.txt", "old contents\n");
  RukWord f = Create(dir.File("old.txt"));
  ASSERT_NE(f, 0u);
  file.Call("Close", {f});
  // Opening with Create is enough to empty the file, even when nothing is written.
  EXPECT_EQ(dir.Read("old.txt"), "");

  // The first pass has to create new.txt, the second has to find it and add to its end.
  for (const char* text : {"one\n", "two\n"}) {
    f = file.Call("AppendOpen", {Str(dir.File("new.txt"))});
    ASSERT_NE(f, 0u);
    Puts(f, text);
    file.Call("Close", {f});
  }
  EXPECT_EQ(dir.Read("new.txt"), "one\ntwo\n");
  EXPECT_TRUE(host.Events().empty());
}

TEST_F(FilePlugin, ASecondSetUpKeepsHandlesWorking) {
  const RukWord f = Create(dir.File("twice.txt"));
  ASSERT_NE(f, 0u);
  {
    LoadedPlugin second("File");  // the module loaded twice
    ASSERT_TRUE(second.Loaded());
    second.Call("Puts", {f, Str("through the second load\n")});
  }
  // The second load is gone by now. Its unloading must neither close f nor lose its text, so both
  // lines end up in the file in order.
  Puts(f, "and the first\n");
  file.Call("Close", {f});
  EXPECT_EQ(dir.Read("twice.txt"), "through the second load\nand the first\n");
}

// Uses no fixture, because the plug-in has to be unloaded before the test reads the file; the
// inner block ends its life.
TEST(FilePluginUnload, StreamsLeftOpenAreWrittenOutAtUnload) {
  IoHostScope scope;
  IoHost& host = IoHost::Get();
  TempDir dir;
  {
    LoadedPlugin file("File");
    ASSERT_TRUE(file.Loaded());
    const RukWord f = file.Call("Create", {host.NewString(dir.File("left-open.txt"))});
    ASSERT_NE(f, 0u);
    file.Call("Puts", {f, host.NewString("kept\n")});
    // Finding the file empty here proves that the text checked below was written by the unload and
    // not by Puts.
    EXPECT_EQ(dir.Read("left-open.txt"), "");  // still buffered
  }
  EXPECT_EQ(dir.Read("left-open.txt"), "kept\n");
}

TEST(FilePluginUnload, StreamsLeftOpenAreWrittenOutAtProcessEnd) {
  TempDir dir;
  // Needs a process of its own, since the flush under test happens as that process exits with the
  // plug-in still loaded.
  const RunResult r =
      RunTool("plugin_io_probe", {"write-and-exit", dir.File("at-exit.txt"), "written\n"}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("at-exit.txt"), "written\n");
}

// ---- Directories -----------------------------------------------------------

TEST_F(FilePlugin, RelativeNamesResolveAgainstTheCurrentDirectory) {
  // The current directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  const std::string before = std::filesystem::current_path().string();
  EXPECT_EQ(file.Call("SetCurrentDir", {0}), 0u);
  EXPECT_EQ(file.Call("SetCurrentDir", {Str(dir.path())}), 0u);
  const RukWord cur = file.Call("GetCurrentDir");
  ASSERT_NE(cur, 0u);
  // Compared with the host's own answer, because dir.path() could spell the same directory
  // differently, for example through a link.
  EXPECT_EQ(host.Text(cur), host.Table()->GetCurDir());
  const RukWord f = Create("relative.txt");
  ASSERT_NE(f, 0u);
  Puts(f, "here\n");
  file.Call("Close", {f});
  EXPECT_EQ(dir.Read("relative.txt"), "here\n");
  file.Call("SetCurrentDir", {Str(before)});
  EXPECT_TRUE(host.Events().empty());
}

// ---- Out of memory -----------------------------------------------------------

TEST_F(FilePlugin, OutOfMemoryRaisesTheEventAndGivesZero) {
  dir.Write("in.txt", "line\n");
  const RukWord f = Open(dir.File("in.txt"));
  ASSERT_NE(f, 0u);
  // How many allocations succeed before memory runs out; functions
  // without arguments ignore the word passed.
  struct Case {
    const char* what;
    // With 0 the first allocation fails. With 1 the string is created but filling it fails, so the
    // plug-in has to release it again.
    uint64_t successes;
    const char* function;
    RukWord arg;
  };
  const std::vector<Case> cases = {
      {"Gets, no string", 0, "Gets", f},
      {"Gets, string full", 1, "Gets", f},
      {"GetCurrentDir, no string", 0, "GetCurrentDir", 0},
      {"GetCurrentDir, string full", 1, "GetCurrentDir", 0},
      {"Open, no handle block", 0, "Open", Str(dir.File("in.txt"))},
      {"Create, no handle block", 0, "Create", Str(dir.File("new.txt"))},
  };
  // Counted after the table is built, so the name strings held by the cases are not mistaken for
  // leaks.
  const size_t stringsBefore = host.LiveStrings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lifts the limit left by the previous case and drops its event before the next limit is set.
    IoHostScope::Reset();
    host.FailAfter(c.successes);
    EXPECT_EQ(file.Call(c.function, {c.arg}), 0u);
    EXPECT_EQ(host.Events(), (std::vector<Event>{{2, 0}}));
  }
  IoHostScope::Reset();
  EXPECT_EQ(host.LiveStrings(), stringsBefore);  // nothing half-made is left
  file.Call("Close", {f});
}

}  // namespace
}  // namespace ruk::test
