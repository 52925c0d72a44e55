// Crawler benchmark: the real gleaner, driven over its link as culler drives
// it, walks a folder and extracts every file it reports; the same files are
// then extracted in this process through the extractor registry alone. The
// difference is what the link costs (process, framing, XML). Prints one line
// a figure.
//
//   gleaner_bench --folder DIR [--window N]
//
// --window: Extract requests kept outstanding on the link (default 8).

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crawler/extractorregistry.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/pathcoding.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that gleaner
// inherits the XDG_RUNTIME_DIR set in main.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// A binary megabyte, 1048576 bytes, in all the MB figures below.
constexpr double kMB = 1024.0 * 1024.0;
constexpr int kGleanerNice = 19;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Ends the process with code 2. As it never returns, the code after a failed check can rely on the
// condition checked.
[[noreturn]] void Fail(const char* message)
{
    std::fprintf(stderr, "gleaner_bench: %s\n", message);
    std::exit(2);
}

// Starts from the running executable, not the working directory, so the bench can be called from
// anywhere. It needs Linux's /proc.
std::string GleanerPath()
{
    // <build>/bench/gleaner_bench -> <build>/bin/gleaner
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/gleaner").string();
}

// Gives an empty string when the child element is missing, so callers cannot tell a missing
// element from an empty one.
std::string ChildText(mxml_node_t* element, const char* name)
{
    std::string text;
    if (mxml_node_t* child = XMLHelper::GetElement(element, name))
        XMLHelper::GetString(child, nullptr, text, false);
    return text;
}

// Wraps a command in a new root element. The command becomes part of that tree, so callers handle
// only the returned document.
mxml_node_t* Command(const char* root, mxml_node_t* command)
{
    mxml_node_t* document = mxmlNewElement(MXML_NO_PARENT, root);
    mxmlAdd(document, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, command);
    return document;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder;
    // The option's value is raised to at least 1. With 0, the extraction loop would send nothing
    // and then wait for an answer.
    size_t window = 8;
    // Arguments are read in pairs of name and value: an unknown name is skipped with its value,
    // and a lone last argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--folder") == 0)
            folder = argv[i + 1];
        else if (std::strcmp(argv[i], "--window") == 0)
            window = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    if (folder.empty() || !fs::is_directory(folder))
        Fail("--folder DIR required");
    // The absolute path means the same whatever the working directory. canonical throws when the
    // path does not exist, so the check above comes first.
    folder = fs::canonical(folder).string();
    // gleaner runs at the lowest priority; so does the whole bench, so that
    // both sides of the comparison meet the same machine load.
    setpriority(PRIO_PROCESS, 0, kGleanerNice);

    // A private runtime folder and log folder for this run.
    char pattern[] = "/tmp/gleaner-bench-XXXXXX";
    if (!mkdtemp(pattern))
        Fail("no scratch folder");
    // Copied only now, because mkdtemp has just written the real name into pattern.
    const std::string scratch = pattern;
    // Must be set before the spawn: a child gets the environment as it is at that moment.
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    mkdir((scratch + "/wimbrel").c_str(), 0700);
    {
        // The inner block closes the stream, so the parameters are fully written before gleaner
        // starts.
        std::ofstream params(scratch + "/wimbrel/" + CrawlerCommand::paramsFileName);
        params << "0\nbench\n" << scratch << "\n";
    }
    const std::string program = GleanerPath();
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) != 0)
        Fail("cannot start gleaner");
    const std::string resultPath = scratch + "/wimbrel/" + CrawlerCommand::resultFileName;
    const auto started = Clock::now();
    // The result file tells that gleaner is up and holds its port. It is polled every 5 ms for up
    // to 30 seconds.
    while (!fs::exists(resultPath)) {
        if (Seconds(started) > 30)
            Fail("no result file");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unsigned short port = 0;
    // The port is read as two raw bytes in this machine's byte order, not as text.
    std::ifstream(resultPath, std::ios::binary).read(reinterpret_cast<char*>(&port), 2);

    CNetConnection link;
    link.ResolveRemoteHost("127.0.0.1", port);
    link.Connect(10);
    link.SendData(std::string(CrawlerCommand::greating) + "\n", 10);
    // Two reply lines are read and dropped, so that the first XML read does not meet them.
    for (int i = 0; i < 2; ++i) {
        std::string line;
        link.ReceiveLine(&line, 10, 256);
    }

    // Walk.
    auto walkStart = Clock::now();
    mxml_node_t* start = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::startCrawling);
    XMLHelper::AddString(start, CrawlerCommand::startCrawlingPath, folder, true);
    mxml_node_t* document = Command(CrawlerCommand::crawlerCommand, start);
    XMLHelper::SendXMLToConnection(&link, 60, XMLHelper::kNoCompression, document, nullptr);
    std::vector<std::string> files;
    for (;;) {
        mxml_node_t* root = XMLHelper::ReceiveXMLFromConnection(&link, 600, nullptr);
        if (!root)
            Fail("bad result");
        mxml_node_t* reference = XMLHelper::GetElement(root, CrawlerCommand::fileRef);
        // Read before the tree is deleted, and acted on only after the file reference is handled,
        // so a last message carrying both still adds its file.
        const bool done = XMLHelper::GetElement(root, CrawlerCommand::crawlingDone) != nullptr;
        if (reference && ChildText(reference, CrawlerCommand::fileRefItemType) != "14") {
            std::string path = ChildText(reference, CrawlerCommand::fileRefPath);
            // Undoes the link's escaping, since the path is used directly for file_size and for
            // the extraction in this process.
            XMLHelper::UnescapeLowAscii(path);
            files.push_back(path);
        }
        mxmlDelete(root);
        if (done)
            break;
    }
    const double walkSeconds = Seconds(walkStart);

    // Extraction over the link, `window` requests outstanding.
    double bytesIn = 0, contentBytes = 0;
    // The sizes are summed before the clock starts, which keeps these file system calls out of the
    // link's time.
    for (const std::string& file : files)
        bytesIn += static_cast<double>(fs::file_size(file));
    auto linkStart = Clock::now();
    size_t sent = 0, received = 0;
    while (received < files.size()) {
        // sent - received is the number of requests outstanding. With a window of 8 and 20 files,
        // eight go out at once, then one more after each answer until all 20 are sent; the outer
        // loop then collects the rest.
        while (sent < files.size() && sent - received < window) {
            mxml_node_t* extract = mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::extract);
            XMLHelper::AddString(extract, CrawlerCommand::extractPath, files[sent++], true);
            mxml_node_t* request = Command(CrawlerCommand::extractorCommand, extract);
            XMLHelper::SendXMLToConnection(&link, 60, XMLHelper::kNoCompression, request, nullptr);
        }
        mxml_node_t* root = XMLHelper::ReceiveXMLFromConnection(&link, 600, nullptr);
        if (!root)
            Fail("bad result");
        // Answers are not matched to their requests, since only the total matters. One without
        // content adds 0.
        contentBytes += static_cast<double>(ChildText(root, CrawlerCommand::fileContentContent).size());
        mxmlDelete(root);
        ++received;
    }
    const double linkSeconds = Seconds(linkStart);
    // The link is closed first because waitpid blocks until gleaner has exited.
    link.Disconnect();
    int status = 0;
    waitpid(pid, &status, 0);

    // The same extractions in this process.
    Extractor registry;
    // The registry is built before the clock starts, so its construction is not part of the local
    // time.
    auto localStart = Clock::now();
    double localContent = 0;
    for (const std::string& file : files) {
        // Fresh fields for each file, so that nothing carries over from the one before.
        ExtractedFields fields;
        registry.Extract(DecodePathUTF8(file), fields);
        localContent += static_cast<double>(fields.content.size());
    }
    const double localSeconds = Seconds(localStart);
    fs::remove_all(scratch);

    std::printf("walk.files %zu\n", files.size());
    std::printf("walk.seconds %.3f\n", walkSeconds);
    std::printf("walk.files_per_s %.0f\n", static_cast<double>(files.size()) / walkSeconds);
    std::printf("extract.mb_in %.1f\n", bytesIn / kMB);
    std::printf("extract.content_mb %.1f\n", contentBytes / kMB);
    std::printf("extract.link.seconds %.3f\n", linkSeconds);
    std::printf("extract.link.docs_per_s %.0f\n", static_cast<double>(files.size()) / linkSeconds);
    std::printf("extract.link.mb_per_s %.1f\n", bytesIn / kMB / linkSeconds);
    std::printf("extract.inprocess.seconds %.3f\n", localSeconds);
    std::printf("extract.inprocess.mb_per_s %.1f\n", bytesIn / kMB / localSeconds);
    // The part of the link time that local extraction does not explain: 10 s over the link and 8 s
    // here give 0.20. It is negative when the local pass is the slower one.
    std::printf("extract.link_share %.2f\n", linkSeconds > 0 ? 1.0 - localSeconds / linkSeconds : 0.0);
    // -1 means that gleaner did not exit normally, for example that a signal ended it.
    std::printf("gleaner.exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
