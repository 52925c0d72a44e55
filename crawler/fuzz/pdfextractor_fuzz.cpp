// Extracts arbitrary bytes as a PDF file through the PDF extractor, with a
// short deadline so that no input holds the run.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crawler/pdfextractor.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/platform/filespec.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(2);

// The file each input is written to, removed at exit.
struct ScratchFile {
    ScratchFile()
    {
        std::string pattern = "/tmp/wimbrel-pdf-fuzz-XXXXXX.pdf";
        int fd = mkstemps(pattern.data(), 4);
        FUZZ_CHECK(fd >= 0);
        close(fd);
        path = pattern;
    }
    ~ScratchFile() { unlink(path.c_str()); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Statics, so that the scratch file and poppler's link folder go at exit.
    static ScratchFile scratch;
    static PDFExtractor extractor;
    const std::string& path = scratch.path;
    FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    CFileSpec spec(path, false);
    WBItemType type = kWBItemOtherFile;
    FUZZ_CHECK(extractor.CanExtractContent(spec, type));
    ustring content, title, people, keywords, other, displayName;
    long date = 0;
    extractor.SetDeadline(BasicExtractor::Clock::now() + kDeadline);
    extractor.ExtractContent(spec, content, title, people, keywords, other, date, displayName);
    FUZZ_CHECK(date == 0);
    return 0;
}
