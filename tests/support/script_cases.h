// Script cases kept as files, with their expectations beside the program.
//
// A case is a directory holding:
//   - a project: one "*.IN" file and the sources it lists (subdirectories
//     come along), plus any input file the program reads;
//   - expected.log: the Log.txt the run must leave, byte for byte (a case
//     whose run writes no log has an empty one);
//   - expected.exit (only when not 0): rukrun's exit code, as a number;
//   - leaves/ (optional): files the run must leave in its directory, each
//     with exactly these bytes.
// The runner copies the case into a fresh directory, runs the test copy of
// rukrun (tests/rukrun, with the real plug-ins beside the test ones) on the
// project and compares. A directory is a case when it holds expected.log;
// cases may be grouped in subdirectories.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {

struct ScriptCase {
  std::string name;  // the path below the root, "/" written as "_"
  std::string dir;   // the case's directory
};

// Every case under `root`, at any depth, sorted by name.
std::vector<ScriptCase> FindScriptCases(const std::string& root);

// For INSTANTIATE_TEST_SUITE_P: the case's name as the test's name.
std::string ScriptCaseName(const ::testing::TestParamInfo<ScriptCase>& info);
void PrintTo(const ScriptCase& c, std::ostream* os);

// Copies the case's project and input files into `dir` (not its
// expectations) and gives the project file's name.
std::string CopyScriptCase(const ScriptCase& c, const TempDir& dir);

std::string ExpectedLog(const ScriptCase& c);
int ExpectedExitCode(const ScriptCase& c);

// Checks a finished run of the case in `dir`: no signal, no time-out, the
// exit code, Log.txt and the files of leaves/.
void ExpectScriptCaseResult(const ScriptCase& c, const TempDir& dir, const RunResult& r);

// Runs the case by tests/rukrun in a fresh directory with `settings`
// ("NAME=value") added to its environment, and checks the result. A run
// still going after `timeoutSeconds` is killed and fails.
void RunScriptCase(const ScriptCase& c, const std::vector<std::string>& settings = {},
                   int timeoutSeconds = 120);

}  // namespace ruk::test
