/*
 * Checks the pipe protocol from the exact bytes on the wire up to timing on real pipes. Parsing
 * cases run over MemoryByteReader, which makes every cut-off point reproducible, while deadline
 * and closed-pipe cases use a pipe whose two ends the test holds itself. The last test feeds a
 * stored file to ParseReplyAttributes.
 */
#include "importerhelper/pipeprotocol.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Builds the string value by value because a literal such as "\0\0\1" would end at its first zero
// when turned into a std::string.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

TEST(PipeProtocol, RequestCarriesBigEndianLengths)
{
    // 300 needs two bytes (0x012C), so a wrong byte order would show; a length under 256 would
    // leave one of the two middle bytes untested.
    std::string path(300, 'p');
    std::string request = EncodeRequest(path, "public.rtf");
    ASSERT_EQ(request.size(), 4 + 300 + 4 + 10u);
    EXPECT_EQ(request.substr(0, 4), Bytes({0x00, 0x00, 0x01, 0x2C}));
    // The second length starts after the first length and the path, at 4 + 300 = 304, and the type
    // itself at 308.
    EXPECT_EQ(request.substr(304, 4), Bytes({0x00, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(request.substr(308), "public.rtf");
    EXPECT_EQ(EncodeReply(""), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(EncodeReply("abc"), Bytes({0, 0, 0, 3}) + "abc");
}

TEST(PipeProtocol, ReadsRequestsInOrder)
{
    // Two requests back to back show that reading one stops exactly where the next begins. The
    // empty path of the second is a valid request, not an end.
    std::string input = EncodeRequest("/a/b.smp", "org.wimbrel.sample") + EncodeRequest("", "x");
    MemoryByteReader reader(input.data(), input.size());
    std::string path, type;
    ASSERT_EQ(ReadRequest(reader, path, type), RequestStatus::kRequest);
    EXPECT_EQ(path, "/a/b.smp");
    EXPECT_EQ(type, "org.wimbrel.sample");
    ASSERT_EQ(ReadRequest(reader, path, type), RequestStatus::kRequest);
    EXPECT_EQ(path, "");
    EXPECT_EQ(type, "x");
    // The input is used up exactly between two requests, which is the normal end.
    EXPECT_EQ(ReadRequest(reader, path, type), RequestStatus::kEnd);
}

TEST(PipeProtocol, MalformedRequests)
{
    // Ten path bytes put the cuts below at known places: 7 bytes is the length plus three of the
    // path, and 14 is 4 + 10, just before the type length.
    const std::string whole = EncodeRequest("/some/path", "public.rtf");
    // The lengths above a limit are one too large: 0x00010001 is 65537 against 65536 for the path,
    // and 0x1001 is 4097 against 4096 for the type. Hardly any body follows them, so a reader that
    // skipped the limit test would report kEnd instead.
    struct Case {
        const char* name;
        std::string input;
        RequestStatus expected;
    } cases[] = {
        {"empty", "", RequestStatus::kEnd},
        {"half a length", whole.substr(0, 2), RequestStatus::kEnd},
        {"inside the path", whole.substr(0, 7), RequestStatus::kEnd},
        {"before the type length", whole.substr(0, 14), RequestStatus::kEnd},
        {"inside the type", whole.substr(0, whole.size() - 1), RequestStatus::kEnd},
        {"path length above limit", Bytes({0x00, 0x01, 0x00, 0x01}) + "x", RequestStatus::kTooLong},
        {"huge path length", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), RequestStatus::kTooLong},
        {"type length above limit", Bytes({0, 0, 0, 1}) + "p" + Bytes({0, 0, 0x10, 0x01}), RequestStatus::kTooLong},
    };
    for (const Case& c : cases) {
        MemoryByteReader reader(c.input.data(), c.input.size());
        std::string path, type;
        EXPECT_EQ(ReadRequest(reader, path, type), c.expected) << c.name;
    }
}

TEST(PipeProtocol, Replies)
{
    // "next" after the two-byte body stands for a following message and must not end up in
    // attributes. 0x04000001 is 67108865, one more than the 64 MiB limit.
    struct Case {
        const char* name;
        std::string input;
        ReplyStatus expected;
        std::string attributes;
    } cases[] = {
        {"no result", Bytes({0, 0, 0, 0}), ReplyStatus::kNoResult, ""},
        {"attributes", Bytes({0, 0, 0, 2}) + "ok" + "next", ReplyStatus::kAttributes, "ok"},
        {"nothing", "", ReplyStatus::kBroken, ""},
        {"short length", Bytes({0, 0}), ReplyStatus::kBroken, ""},
        {"short body", Bytes({0, 0, 0, 9}) + "abc", ReplyStatus::kBroken, ""},
        // Refused from the length alone: nothing is allocated for it.
        {"length above limit", Bytes({0x04, 0x00, 0x00, 0x01}), ReplyStatus::kBroken, ""},
        {"largest length", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), ReplyStatus::kBroken, ""},
    };
    for (const Case& c : cases) {
        MemoryByteReader reader(c.input.data(), c.input.size());
        // Starts non-empty to prove that ReadReply clears old content on every outcome, failures
        // included.
        std::string attributes = "stale";
        EXPECT_EQ(ReadReply(reader, attributes), c.expected) << c.name;
        EXPECT_EQ(attributes, c.attributes) << c.name;
    }
}

TEST(PipeProtocol, ReplyReadGivesUpAtItsDeadline)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Five bytes are announced and two sent while the write end stays open, so the reader can
    // neither finish nor see an end of input.
    std::string partial = Bytes({0, 0, 0, 5}) + "ab";
    ASSERT_EQ(write(fds[1], partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    FdByteReader reader(fds[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    std::string attributes;
    EXPECT_EQ(ReadReply(reader, attributes), ReplyStatus::kTimedOut);
    close(fds[1]);
    // The first reader already took all the bytes, so this one finds an empty pipe with no writer.
    // It must report kBroken at once from the end of input; the long deadline keeps a time-out
    // from being mistaken for it.
    FdByteReader afterClose(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(ReadReply(afterClose, attributes), ReplyStatus::kBroken);
    close(fds[0]);
}

TEST(PipeProtocol, WriteToClosedPipeFails)
{
    // Without this the write would raise SIGPIPE and end the test program before WriteAll could
    // return false.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_FALSE(WriteAll(fds[1], "abcd", 4));
    close(fds[1]);
}

TEST(PipeProtocol, WriteToFullPipeTimesOut)
{
    int fds[2];
    // Non-blocking, so that a full pipe gives EAGAIN and WriteAll goes on to wait with its
    // deadline; a blocking write would hang, as nobody reads.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    // 1 MiB is well above the usual 64 KiB that a Linux pipe holds, so the first part goes through
    // and the rest has to wait.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(WriteAll(fds[1], big.data(), big.size(),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    // The read end stays open until here; closing it earlier would make the write fail for a
    // different reason than the time-out.
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

// A binary list whose dictionary has a key holding a NUL (found by fuzzing):
// libplist aborts when such a dictionary is walked, so the reply is refused
// before libplist reads it.
TEST(PipeProtocol, ReplyWithMalformedDictionaryKeysIsRefused)
{
    std::ifstream in(WIMBREL_SOURCE_DIR "/importerhelper/tests/data/bad-dictionary-keys.bplist", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty string also gives null, so without this check a missing data file would let the
    // test pass.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(ParseReplyAttributes(bytes), nullptr);
}
