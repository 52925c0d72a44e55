// Language guessing of extracted text with the shipped n-gram maps, and the
// map reader on a map file made of the input.
//
// Checks: a guess names a loaded map or nothing, with a confidence in [0, 1];
// a map file that loads has its language line.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crawler/languageidentifier.h"
#include "foundation/fuzz/fuzzcheck.h"

namespace {

const LanguageGuesser& Shipped()
{
    static LanguageGuesser* guesser = [] {
        auto* g = new LanguageGuesser();
        g->LoadFolder(WIMBREL_SOURCE_DIR "/crawler/resources/maps utf8", nullptr);
        return g;
    }();
    return *guesser;
}

std::string MapPath()
{
    static std::string path = [] {
        char pattern[] = "/tmp/wimbrel-language-fuzz-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0)
            std::abort();
        close(fd);
        static std::string kept = pattern;
        std::atexit([] { unlink(kept.c_str()); });
        return kept;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const LanguageGuesser& shipped = Shipped();
    FUZZ_CHECK(shipped.MapCount() > 0);
    std::string language;
    float confidence = -1;
    shipped.Guess(text, size, language, confidence);
    if (!language.empty()) {
        bool known = false;
        for (const LanguageMap& map : shipped.Maps())
            known = known || map.language == language;
        FUZZ_CHECK(known);
        FUZZ_CHECK(confidence >= 0 && confidence <= 1);
    }

    // The same bytes as a map file.
    std::FILE* file = std::fopen(MapPath().c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);
    LanguageGuesser own;
    if (own.LoadMapFile(MapPath())) {
        FUZZ_CHECK(own.MapCount() == 1);
        own.Guess(text, size, language, confidence);
    }
    return 0;
}
