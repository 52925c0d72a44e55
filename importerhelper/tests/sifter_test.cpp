// The sifter program, started as the crawler starts it: no arguments, a pipe
// on its standard input and one on its standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "importerhelper/importerplugin.h"
#include "importerhelper/pipeprotocol.h"
#include "importerhelper/tests/support/importer_fixture.h"

// Handed to posix_spawn so that sifter inherits the XDG variables set by the test folder and finds
// the plug-ins installed there.
extern char** environ;

namespace {

const std::string kSifter = std::string(WIMBREL_BINARY_DIR) + "/bin/sifter";

struct SifterRun {
    std::string output;
    int status = -1;  // exit status, or 128 + signal
};

// Runs sifter with the input, closes its input and reads its whole output.
SifterRun RunSifter(const std::string& input)
{
    // Sifter may exit before it has read all its input. Writing to it would then kill the test
    // program; with the signal ignored, the write fails instead.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting in[1]. If it held the write end of its own
    // input, it would never see the end of that input. The copies made by dup2 lose the flag, so
    // descriptors 0 and 1 stay open in sifter.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(kSifter.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, kSifter.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With this copy open, the read loop below would never see the end of the output.
    close(out[1]);
    // Written from another thread so that a large reply cannot block both sides.
    std::thread writer([&] {
        WriteAll(in[1], input.data(), input.size());
        close(in[1]);
    });
    SifterRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        run.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // The thread uses in and input by reference, so it has to finish before this function returns.
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit keeps its code; death by SIGSEGV, signal 11 on Linux, gives 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The reply for a request that yields no attributes: four zero bytes with nothing after them.
std::string Zero()
{
    return std::string(4, '\0');
}

class SifterTest : public ::testing::Test {
protected:
    // Built anew for each test before its body runs, so the environment is in place when sifter is
    // started.
    ImporterTestFolder mFolder;
};

TEST_F(SifterTest, FramingCases)
{
    mFolder.Install(kTestImporter, "sample.so");
    const std::string missing = EncodeRequest(mFolder / "missing.smp", "org.wimbrel.sample");
    // Input that stops inside a request is a normal end, with status 0 and replies for the
    // complete requests before it. A length above the limit is an error with status 1; four 0xff
    // bytes make 4294967295 in either byte order.
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        int status;
    } cases[] = {
        {"no input", "", "", 0},
        {"missing file", missing, Zero(), 0},
        {"type nobody claims", EncodeRequest("/etc/hostname", "public.nothing"), Zero(), 0},
        {"type not UTF-8", EncodeRequest("/etc/hostname", "\xff\xfe"), Zero(), 0},
        {"empty type", EncodeRequest("/etc/hostname", ""), Zero(), 0},
        {"two requests", missing + missing, Zero() + Zero(), 0},
        {"input ends inside a path", missing.substr(0, 10), "", 0},
        {"input ends after one request", missing + missing.substr(0, 6), Zero(), 0},
        {"length above limit", std::string("\xff\xff\xff\xff", 4), "", 1},
    };
    for (const Case& c : cases) {
        SifterRun run = RunSifter(c.input);
        EXPECT_EQ(run.output, c.output) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
    }
}

// The attributes of each reply, parsed.
std::vector<plist_t> ParseReplies(const std::string& output)
{
    // Holds one entry per reply, so the index matches the request. A reply without attributes
    // stays in place as nullptr; the caller frees the others with plist_free.
    std::vector<plist_t> replies;
    MemoryByteReader reader(output.data(), output.size());
    std::string attributes;
    for (;;) {
        ReplyStatus status = ReadReply(reader, attributes);
        // The only way out of the loop, so the ordinary end of the output arrives here as well.
        if (status == ReplyStatus::kBroken)
            break;
        plist_t dictionary = nullptr;
        if (status == ReplyStatus::kAttributes)
            plist_from_bin(attributes.data(), static_cast<uint32_t>(attributes.size()), &dictionary);
        replies.push_back(dictionary);
    }
    return replies;
}

std::string StringAt(plist_t dictionary, const char* key)
{
    plist_t value = dictionary ? plist_dict_get_item(dictionary, key) : nullptr;
    if (!value || plist_get_node_type(value) != PLIST_STRING)
        return "<none>";
    char* text = nullptr;
    plist_get_string_val(value, &text);
    std::string out = text;
    // plist_get_string_val hands out a copy that the caller owns.
    free(text);
    return out;
}

TEST_F(SifterTest, ImportsFilesAndAnswersInOrder)
{
    // The helper runs importers that ask for it as well as the others.
    mFolder.Install(kTestHelperImporter, "sample.so");
    const std::string first = mFolder.Document("first.smp", "Hello\nauthor: Ann\nauthor: Bob\n");
    // Placed between two good files to show that a failed import gets an empty reply in its turn
    // and does not stop the requests after it.
    const std::string failing = mFolder.Document("failing.smp", "fail");
    const std::string second = mFolder.Document("second.smp", "Second text");
    SifterRun run = RunSifter(EncodeRequest(first, "org.wimbrel.sample") + EncodeRequest(failing, "ORG.Wimbrel.Sample") +
                              EncodeRequest(second, "org.wimbrel.sample"));
    EXPECT_EQ(run.status, 0);
    std::vector<plist_t> replies = ParseReplies(run.output);
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_NE(replies[0], nullptr);
    EXPECT_EQ(StringAt(replies[0], kMDItemTextContent), "Hello\nauthor: Ann\nauthor: Bob\n");
    plist_t authors = plist_dict_get_item(replies[0], kMDItemAuthors);
    ASSERT_NE(authors, nullptr);
    EXPECT_EQ(plist_array_get_size(authors), 2u);
    EXPECT_EQ(replies[1], nullptr);
    ASSERT_NE(replies[2], nullptr);
    EXPECT_EQ(StringAt(replies[2], kMDItemTextContent), "Second text");
    // Equal process ids show that one process ran both imports, before and after the failing one.
    EXPECT_EQ(StringAt(replies[0], "org_wimbrel_pid"), StringAt(replies[2], "org_wimbrel_pid"));
    for (plist_t reply : replies)
        if (reply)
            plist_free(reply);
}

TEST_F(SifterTest, CrashingImportEndsTheHelperWithoutReply)
{
    mFolder.Install(kTestImporter, "sample.so");
    // The plug-in raises SIGSEGV on a text beginning with "crash", and does so before it sets any
    // attribute.
    const std::string crash = mFolder.Document("crash.smp", "crash");
    SifterRun run = RunSifter(EncodeRequest(crash, "org.wimbrel.sample"));
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.status, 0);  // killed by the signal (exit status 1 under the address sanitizer)
}

}  // namespace
