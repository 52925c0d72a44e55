/*
 * Locates fixtures and built tools below two compile-time folders and runs programs for the tests.
 * ProbeTranscript builds an argument list, passes it to RunProgram and joins output, error text
 * and status into one string; HavePython uses the same runner for its status alone. RunProgram
 * sends the child's streams to files in a fresh folder, reads them back once the child has ended,
 * then removes the folder.
 */
#include "wordreader/tests/support/wordfixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace wordtest {

std::string FixtureDocs() { return WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs"; }
std::string ExpectedFolder() { return WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/expected"; }
std::string Fixture(const std::string& name) { return FixtureDocs() + "/" + name; }
std::string ProbeProgram() { return WIMBREL_BINARY_DIR "/bin/wordprobe"; }
std::string GeneratorScript() { return WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/make_fixtures.py"; }

// A file that cannot be opened gives an empty string, so callers that need content must check for
// it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult RunProgram(const std::vector<std::string>& args)
{
    // mkdtemp overwrites the six X characters in place, hence the mutable string.
    std::string folder = std::filesystem::temp_directory_path().string() + "/wordreader-run-XXXXXX";
    if (!mkdtemp(folder.data()))
        throw std::runtime_error("mkdtemp failed");
    const std::string outPath = folder + "/out";
    const std::string errPath = folder + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files, unlike pipes, let the child write any amount to both streams without blocking while
    // nobody reads.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    RunResult result;
    // If the spawn fails, status keeps its -1; so it does when a signal ends the child.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // A signal can interrupt the wait; retrying makes sure the child has ended before its
        // files are read.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    std::filesystem::remove_all(folder);
    return result;
}

std::string ProbeTranscript(const std::string& document, const std::vector<std::string>& options)
{
    std::vector<std::string> args{ProbeProgram()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(document);
    const RunResult r = RunProgram(args);
    std::string text = r.out;
    if (!r.err.empty())
        text += "--- stderr\n" + r.err;
    return text + "--- status " + std::to_string(r.status) + "\n";
}

bool HavePython()
{
    return RunProgram({"python3", "-c", "pass"}).status == 0;
}

}  // namespace wordtest
