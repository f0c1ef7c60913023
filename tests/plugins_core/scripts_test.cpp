// RUK projects that use the String, Math, Array and Assoc plug-ins,
// compiled and run by the real rukrun with the real plug-in files. The
// projects are kept in cases/ (grouped by plug-in), each with the Log.txt it
// must leave (expected.log), compared whole, and its exit code when not 0.
#include <gtest/gtest.h>

#include "tests/support/script_cases.h"

namespace ruk::test {
namespace {

class PluginScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(PluginScripts, LogMatches) { RunScriptCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, PluginScripts,
                         ::testing::ValuesIn(FindScriptCases(RUK_SOURCE_DIR "/tests/plugins_core/cases")),
                         ScriptCaseName);

}  // namespace
}  // namespace ruk::test
