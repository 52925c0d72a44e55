// Launch handshake files as the indexer and its launchers read them: the
// indexer parameters file and the indexer result file, through the runtime
// folder's file reader.
//
// The input is written as both files in a private runtime folder, then
// taken and parsed.
//
// Checks: parameters read write back to a text that reads the same; a result
// file that parses has levels within its format (names at most
// kMaxResultLevelName bytes) and formats back to a file that parses to the
// same ports and levels (a level repeating the one before it is one); a file
// above the size limit is refused.

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/core/exceptions.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"

namespace {

std::string gRoot;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveRoot() { nftw(gRoot.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS); }

void SetUpOnce()
{
    if (!gRoot.empty())
        return;
    char pattern[] = "/tmp/wimbrel-launchfiles-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    gRoot = pattern;
    atexit(RemoveRoot);
    setenv("XDG_RUNTIME_DIR", gRoot.c_str(), 1);
}

bool SameParams(const IndexerParams& a, const IndexerParams& b)
{
    return a.crawlerPath == b.crawlerPath && a.indexPath == b.indexPath && a.deleteIndex == b.deleteIndex &&
           a.updateAtLaunch == b.updateAtLaunch && a.sourceID == b.sourceID && a.sourceKind == b.sourceKind &&
           a.localLoginKey == b.localLoginKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::string taken;
    LaunchFiles::Write("FuzzParams", "FuzzParams.tmp", bytes);
    try {
        FUZZ_CHECK(LaunchFiles::Take("FuzzParams", &taken));
        FUZZ_CHECK(taken == bytes);
    } catch (const ContextualException&) {
        // Only a file larger than the limit is refused; it is gone too.
        FUZZ_CHECK(size > static_cast<size_t>(kMaxLaunchFileSize));
        FUZZ_CHECK(!LaunchFiles::Exists("FuzzParams"));
        taken = bytes;
    }
    const IndexerParams params = ParseIndexerParams(taken);
    const std::string written = FormatIndexerParams(params);
    const IndexerParams again = ParseIndexerParams(written);
    // A line break inside a field cannot be written back; such fields are
    // never read, as lines end at breaks.
    FUZZ_CHECK(SameParams(params, again));
    FUZZ_CHECK(FormatIndexerParams(again) == written);

    IndexerResult result;
    if (ParseIndexerResult(bytes, result)) {
        for (const HierarchicalException::Level& level : result.levels)
            FUZZ_CHECK(level.name.size() <= kMaxResultLevelName);
        HierarchicalException failure;
        for (const HierarchicalException::Level& level : result.levels)
            failure.AddLevel(level.classCode, level.what, level.when, level.err, &level.name);
        const std::string formatted =
            FormatIndexerResult(result.crawlerPort, result.queryPort, result.levels.empty() ? nullptr : &failure);
        IndexerResult reread;
        FUZZ_CHECK(ParseIndexerResult(formatted, reread));
        FUZZ_CHECK(reread.crawlerPort == result.crawlerPort && reread.queryPort == result.queryPort);
        FUZZ_CHECK(reread.levels.size() == (result.levels.empty() ? 0 : failure.Levels().size()));
    }
    return 0;
}
