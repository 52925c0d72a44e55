// Commands and their parameters as the crawler receives them from its
// indexer: CrawlerCommand and ExtractorCommand documents handed to the
// command receiver, whose command elements the crawler thread applies
// (StartCrawling parameters, AbortCrawling, ResumeCrawling, Extract).
//
// The input is split at its zero bytes into at most kMaxDocuments documents.
// Paths are kept inside a scratch folder of a few files: each path is
// replaced by the scratch folder and the path's last component.
//
// Checks: every Extract gets exactly one answer, a whole frame ("xml <n>\n"
// and n bytes) whose document is a FileContent for the path asked.

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "crawler/commandreceiver.h"
#include "crawler/crawler.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"

namespace {

constexpr size_t kMaxDocuments = 8;

std::string gRoot;
std::string gFiles;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveRoot() { nftw(gRoot.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS); }

std::string MakeFolder(const std::string& path)
{
    mkdir(path.c_str(), 0700);
    return path;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

struct World {
    Crawler* crawler = nullptr;
    CrawlerCommandReceiver* receiver = nullptr;
};

World& SetUpOnce()
{
    static World world;
    if (world.crawler)
        return world;
    char pattern[] = "/tmp/wimbrel-crawlercommand-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    gRoot = pattern;
    atexit(RemoveRoot);
    const std::string home = MakeFolder(gRoot + "/home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", MakeFolder(gRoot + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", MakeFolder(home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", MakeFolder(home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", MakeFolder(home + "/state").c_str(), 1);
    gFiles = MakeFolder(gRoot + "/files");
    WriteFile(gFiles + "/notes.txt", "Plain words of a note.\n");
    WriteFile(gFiles + "/letter.rtf", "{\\rtf1\\ansi Caf\\'e9 {\\b au} lait\\par}");
    WriteFile(gFiles + "/Meeting.icalevent",
              "<plist><dict><key>summary</key><string>Budget</string>"
              "<key>attendees</key><array><string>Ann</string><string>Bob</string></array></dict></plist>");
    MakeFolder(gFiles + "/folder");
    world.crawler = new Crawler("/nonexistent/bin/gleaner");
    world.receiver = new CrawlerCommandReceiver(nullptr, nullptr, world.crawler);
    return world;
}

// The scratch folder and the path's last component ("." and ".." name a file,
// as does a name that is not UTF-8: the indexer only asks for paths its
// crawler reported).
std::string Contained(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ustring unicode;
    if (name.empty() || name == "." || name == ".." || !CUTFConverter::ConvertUTF8toUTF16(name, unicode))
        name = "notes.txt";
    return gFiles + "/" + name;
}

// Replaces every path parameter below root.
void ContainPaths(mxml_node_t* root)
{
    for (mxml_node_t* node = root; node; node = mxmlWalkNext(node, root, MXML_DESCEND)) {
        if (mxmlGetType(node) != MXML_ELEMENT)
            continue;
        const char* name = mxmlGetElement(node);
        mxml_node_t* parent = mxmlGetParent(node);
        const char* parentName = parent ? mxmlGetElement(parent) : nullptr;
        const bool isPath = parentName && ((std::strcmp(parentName, CrawlerCommand::extract) == 0 &&
                                            std::strcmp(name, CrawlerCommand::extractPath) == 0) ||
                                           (std::strcmp(parentName, CrawlerCommand::startCrawling) == 0 &&
                                            (std::strcmp(name, CrawlerCommand::startCrawlingPath) == 0 ||
                                             std::strcmp(name, CrawlerCommand::startCrawlingResumeAt) == 0)));
        if (!isPath)
            continue;
        std::string value;
        XMLHelper::GetString(parent, name, value, true);
        std::string escaped;
        XMLHelper::EscapeLowAscii(Contained(value).c_str(), escaped);
        while (mxml_node_t* child = mxmlGetFirstChild(node))
            mxmlDelete(child);
        mxmlNewOpaque(node, escaped.c_str());
    }
}

// The Extract elements of a command document that hold a path (both kinds of
// document queue every element they hold).
size_t ExtractsOwed(mxml_node_t* root)
{
    const char* name = root ? mxmlGetElement(root) : nullptr;
    if (!name || (std::strcmp(name, CrawlerCommand::extractorCommand) != 0 &&
                  std::strcmp(name, CrawlerCommand::crawlerCommand) != 0))
        return 0;
    size_t owed = 0;
    for (mxml_node_t* child = mxmlGetFirstChild(root); child; child = mxmlGetNextSibling(child)) {
        if (mxmlGetType(child) != MXML_ELEMENT || std::strcmp(mxmlGetElement(child), CrawlerCommand::extract) != 0)
            continue;
        for (mxml_node_t* p = mxmlGetFirstChild(child); p; p = mxmlGetNextSibling(p)) {
            if (mxmlGetType(p) == MXML_ELEMENT && std::strcmp(mxmlGetElement(p), CrawlerCommand::extractPath) == 0) {
                ++owed;  // its text was made a path of the scratch folder
                break;
            }
        }
    }
    return owed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = SetUpOnce();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t owed = 0;
    size_t start = 0;
    for (size_t documents = 0; start <= input.size() && documents < kMaxDocuments; ++documents) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string body = input.substr(start, end - start);
        start = end + 1;
        mxml_node_t* root = XMLHelper::LoadFromString(body.c_str());
        if (!root)
            continue;
        ContainPaths(root);
        owed += ExtractsOwed(root);
        world.receiver->ProcessXMLCommand(root);
        mxmlDelete(root);
        while (world.crawler->Commands().Count() > 0)
            world.crawler->ProcessCommand();
    }
    // No walk is left queued for the next input.
    world.crawler->PutCommand(CrawlerLinkCommand{CrawlerLinkCommand::kCommandElement,
                                                 mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::abortCrawling)});
    world.crawler->ProcessCommand();

    size_t answers = 0;
    while (world.crawler->Results().Count() > 0) {
        CrawlerLinkResult result;
        world.crawler->Results().Get(&result);
        if (result.kind == CrawlerLinkResult::kSendFrame) {
            FUZZ_CHECK(result.frame != nullptr);
            const std::string& frame = *result.frame;
            const size_t newline = frame.find('\n');
            FUZZ_CHECK(newline != std::string::npos && frame.compare(0, 4, "xml ") == 0);
            FUZZ_CHECK(std::stoull(frame.substr(4, newline - 4)) == frame.size() - newline - 1);
            mxml_node_t* document = XMLHelper::LoadFromString(frame.c_str() + newline + 1);
            FUZZ_CHECK(document != nullptr);
            mxml_node_t* content = mxmlFindElement(document, document, CrawlerCommand::fileContent, nullptr, nullptr,
                                                   MXML_DESCEND);
            FUZZ_CHECK(content != nullptr);
            std::string path;
            FUZZ_CHECK(XMLHelper::GetString(content, CrawlerCommand::fileContentPath, path, true));
            FUZZ_CHECK(path.compare(0, gFiles.size(), gFiles) == 0);
            mxmlDelete(document);
            ++answers;
        }
        delete result.frame;
        if (result.node)
            mxmlDelete(result.node);
    }
    FUZZ_CHECK(answers == owed);
    return 0;
}
