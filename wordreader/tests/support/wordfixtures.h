#pragma once
// Helpers of the Word reader tests: where the fixtures are, and running a
// program with its output and error streams caught in files.

#include <string>
#include <vector>

namespace wordtest {

// The committed fixture documents and their expected probe outputs.
std::string FixtureDocs();
std::string ExpectedFolder();
std::string Fixture(const std::string& name);
std::string ProbeProgram();
std::string GeneratorScript();

std::string ReadFile(const std::string& path);

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string out;
    std::string err;
};

// Runs the program (no shell) in a scratch folder of its own; the working
// folder is left as it was.
RunResult RunProgram(const std::vector<std::string>& args);

// The probe's output in the form of the expected files: its output, then
// "--- stderr" and its error text when there is some, then "--- status N".
std::string ProbeTranscript(const std::string& document, const std::vector<std::string>& options = {});

// True when a python3 can be started.
bool HavePython();

}  // namespace wordtest
