// The installed layout: programs and PlugIn/ under lib/ruk/, links in bin/,
// no test plug-ins; the installed rukrun finds its plug-ins through the
// link and runs an example exactly as the build's rukrun does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

namespace fs = std::filesystem;

// The plug-ins the tests build (named in ruk_add_plugin calls under tests/).
std::set<std::string> TestPlugIns() {
  std::set<std::string> names;
  const std::regex call(R"(ruk_add_plugin\(\s*([A-Za-z0-9_]+))");
  for (const auto& entry : fs::recursive_directory_iterator(std::string(RUK_SOURCE_DIR) + "/tests")) {
    if (entry.path().filename() != "CMakeLists.txt") continue;
    std::string text = ReadFile(entry.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

std::set<std::string> PlugInsIn(const std::string& dir) {
  std::set<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".rkp") names.insert(entry.path().stem().string());
  return names;
}

// Runs the strings example with `rukrun` in a scratch copy; its Log.txt.
std::string RunStringsExample(const std::string& rukrun, int* exitCode) {
  TempDir work;
  fs::copy(std::string(RUK_SOURCE_DIR) + "/examples/strings", work.path(), fs::copy_options::recursive);
  RunResult r = RunTool(rukrun, {"strings.IN"}, work.path());
  *exitCode = r.exitCode;
  return work.Read("Log.txt");
}

void ExpectInstalledTree(const std::string& prefix) {
  for (const char* tool : {"rukrun", "rukc", "rukdisa"}) {
    fs::path link = fs::path(prefix) / "bin" / tool;
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), fs::path("../lib/ruk") / tool);
    EXPECT_TRUE(fs::exists(fs::path(prefix) / "lib/ruk" / tool));
  }
  std::set<std::string> installed = PlugInsIn(prefix + "/lib/ruk/PlugIn");
  std::set<std::string> tests = TestPlugIns();
  EXPECT_FALSE(tests.empty());
  for (const std::string& name : PlugInsIn(BuildDir() + "/PlugIn")) {
    if (tests.count(name)) EXPECT_EQ(installed.count(name), 0u) << "test plug-in installed: " << name;
    else EXPECT_EQ(installed.count(name), 1u) << "plug-in not installed: " << name;
  }
  EXPECT_TRUE(fs::exists(prefix + "/share/doc/ruk/examples/hello/hello.src"));
  // The default data: the instrument bank, when the build made one.
  if (fs::exists(BuildDir() + "/PlugIn/GM.mpf")) {
    EXPECT_TRUE(fs::exists(prefix + "/lib/ruk/PlugIn/GM.mpf"));
  }
}

void ExpectExampleRunsLikeTheBuild(const std::string& prefix) {
  int builtExit = -1, installedExit = -1;
  std::string built = RunStringsExample(BuildDir() + "/rukrun", &builtExit);
  std::string installed = RunStringsExample(prefix + "/bin/rukrun", &installedExit);
  EXPECT_EQ(builtExit, 0);
  EXPECT_EQ(installedExit, 0);
  EXPECT_FALSE(built.empty());
  EXPECT_EQ(installed, built);
}

TEST(Install, DestDirTreeRunsAnExample) {
  TempDir root;
  std::string command = "DESTDIR='" + root.path() + "' '" RUK_CMAKE_COMMAND "' --install '" + BuildDir() +
                        "' --prefix /usr >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::string prefix = root.path() + "/usr";
  ExpectInstalledTree(prefix);
  ExpectExampleRunsLikeTheBuild(prefix);

  // rukc and rukdisa through their links: compile the hello example and list it.
  TempDir work;
  fs::copy(std::string(RUK_SOURCE_DIR) + "/examples/hello", work.path(), fs::copy_options::recursive);
  RunResult compiled = RunTool(prefix + "/bin/rukc", {"hello.IN", "-o", "out.RUK"}, work.path());
  EXPECT_EQ(compiled.exitCode, 0) << compiled.stderrText;
  RunResult listed = RunTool(prefix + "/bin/rukdisa", {"out.RUK"}, work.path());
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_NE(listed.stdoutText.find("AddStackToSp"), std::string::npos);
}

TEST(Package, DebianPackageUnpacksAndRuns) {
  if (system("command -v dpkg-deb >/dev/null 2>&1") != 0) GTEST_SKIP() << "dpkg-deb is not available";
  TempDir out;
  std::string build = "cd '" + BuildDir() + "' && '" RUK_CPACK_COMMAND "' -G DEB -B '" + out.path() +
                      "' >/dev/null";
  ASSERT_EQ(std::system(build.c_str()), 0) << build;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(out.path()))
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  ASSERT_FALSE(deb.empty());

  RunResult info = RunTool("/usr/bin/dpkg-deb", {"--field", deb, "Package", "Depends"}, out.path());
  EXPECT_NE(info.stdoutText.find("Package: ruk"), std::string::npos) << info.stdoutText;
  // The dependencies come from the shipped files' own needs: the C library
  // always; jemalloc's package never (no program links jemalloc).
  EXPECT_NE(info.stdoutText.find("libc6"), std::string::npos) << info.stdoutText;
  EXPECT_EQ(info.stdoutText.find("libjemalloc2"), std::string::npos) << info.stdoutText;

  TempDir root;
  RunResult unpacked = RunTool("/usr/bin/dpkg-deb", {"-x", deb, root.path()}, out.path());
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.stderrText;
  std::string prefix = root.path() + "/usr";
  ExpectInstalledTree(prefix);
  ExpectExampleRunsLikeTheBuild(prefix);
}

}  // namespace
}  // namespace ruk::test
