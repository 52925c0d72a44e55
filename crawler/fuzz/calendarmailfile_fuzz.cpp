// Calendar-event (".icalevent") and mail-message (".TNMessageMD") files read
// from disk by their extractors, as the crawler reads them: the input is the
// file, XML or binary property list.
//
// Checks: an extraction either succeeds, fails, or refuses a list too deep
// or too large as that file's failure (std::length_error); a successful one
// takes no more text than the file holds.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "crawler/calendarextractor.h"
#include "foundation/fuzz/fuzzcheck.h"

namespace {

std::string gFolder;

void RemoveFolder()
{
    unlink((gFolder + "/event.icalevent").c_str());
    unlink((gFolder + "/message.TNMessageMD").c_str());
    rmdir(gFolder.c_str());
}

void Write(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
}

void Extract(BasicExtractor& extractor, const std::string& path, size_t size)
{
    CFileSpec file(path, false);
    WBItemType type = kWBItemOtherFile;
    FUZZ_CHECK(extractor.CanExtractContent(file, type));
    ustring content, title, people, keywords, other, displayName;
    long date = 0;
    try {
        if (extractor.ExtractContent(file, content, title, people, keywords, other, date, displayName))
            FUZZ_CHECK(content.size() <= size);
    } catch (const std::length_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gFolder.empty()) {
        char pattern[] = "/tmp/wimbrel-calendar-fuzz-XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        gFolder = pattern;
        std::atexit(RemoveFolder);
    }
    static ICalExtractor events;
    static TarnelloExtractor mail;
    const std::string event = gFolder + "/event.icalevent";
    const std::string message = gFolder + "/message.TNMessageMD";
    Write(event, data, size);
    Write(message, data, size);
    Extract(events, event, size);
    Extract(mail, message, size);
    return 0;
}
