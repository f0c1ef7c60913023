// SetCurDir, GetCurDir and GetPlugInDir.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/host.h"

namespace ruk {
namespace {

// Checks how SetCurDir joins, climbs and limits paths, that the process follows it, and where the
// plug-in directory lies. Each table row sets its start, applies its path and compares GetCurDir
// with the expected text. The current directory is shared by the whole process, so tests that
// change it finish by setting "/".
struct DirCase {
  const char* start;
  std::string path;
  std::string expected;
};

TEST(CurrentDirectory, SetCurDirRules) {
  // Room ends at 259 characters: 252 + 8 is refused, 252 + 7 fits without a slash, and 252 + 6 + 1
  // fits with one.
  const std::string deep = "/" + std::string(250, 'd') + "/";  // 252 characters
  const std::string parent = "/" + std::string(200, 'a') + "/";
  // Climbing from here leaves the parent's 202 characters; adding 60 would pass 259, so only the
  // climb takes effect.
  const std::string nested = parent + std::string(50, 'b') + "/";
  const DirCase cases[] = {
      {"/A/B/C/", "../X", "/A/B/X/"},
      {"/A/B/C/", "../../X", "/A/X/"},
      {"/A/B/C/", "X", "/A/B/C/X/"},
      {"/A/B/C/", "Y/", "/A/B/C/Y/"},
      {"/A/B/C/", "/Y", "/Y"},
      {"/", "../X", "/X/"},
      {"/", "../../..", "/"},
      {"/A/B/C/", "./X", "/A/B/C/./X/"},
      {"/A/B/C/", "..", "/A/B/"},
      {"/A/B/C/", std::string(260, 'p'), "/A/B/C/"},  // 260 characters: ignored
      {"/A/B/C/", "/" + std::string(258, 'q'), "/" + std::string(258, 'q')},
      {deep.c_str(), "abcdefgh", deep},                       // the join would reach 260
      {deep.c_str(), "abcdefg", deep + "abcdefg"},            // 259 characters: no slash added
      {deep.c_str(), "abcdef", deep + "abcdef/"},
      {nested.c_str(), "../" + std::string(60, 'r'), parent},  // stays at the parent
  };
  for (const DirCase& c : cases) {
    SetCurDir(c.start);
    ASSERT_STREQ(GetCurDir(), c.start);
    SetCurDir(c.path.c_str());
    EXPECT_EQ(std::string(GetCurDir()), c.expected) << c.start << " + " << c.path;
  }
  SetCurDir("/");
}

TEST(CurrentDirectory, OneBufferFollowsChanges) {
  char* first = GetCurDir();
  SetCurDir("/tmp/");
  // Comparing char pointers compares addresses, so a pointer fetched earlier must see the new
  // text.
  EXPECT_EQ(GetCurDir(), first);
  EXPECT_STREQ(first, "/tmp/");
  char cwd[512];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_STREQ(cwd, "/tmp");  // the process follows
  SetCurDir("/");
}

TEST(PlugInDirectory, BesideTheExecutable) {
  char exe[512];
  // readlink writes no terminator, so one byte is kept for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string path = exe;
  std::string expected = path.substr(0, path.rfind('/')) + "/PlugIn/";
  EXPECT_EQ(std::string(GetPlugInDir()), expected);
  EXPECT_EQ(GetPlugInDir(), GetPlugInDir());
}

}  // namespace
}  // namespace ruk
