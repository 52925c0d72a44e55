// The system's part of CodePageDecoder: the C library's iconv ("CP<n>" to
// UTF-16LE).

#include <iconv.h>

#include "crawler/rtfreader.h"

namespace {

iconv_t Handle(void* converter) { return static_cast<iconv_t>(converter); }

}  // namespace

// Clearing the map as well lets a later Converter call open its code page afresh; pointers handed
// out earlier are dead after this.
void CodePageDecoder::Close()
{
    for (auto& [codePage, converter] : mConverters)
        if (converter)
            iconv_close(Handle(converter));
    mConverters.clear();
}

// Returns null for a code page iconv cannot open. The map keeps ownership, so callers must not
// close the result.
void* CodePageDecoder::Converter(int codePage)
{
    auto found = mConverters.find(codePage);
    if (found != mConverters.end()) {
        // Back to the initial shift state for a new run.
        if (found->second)
            iconv(Handle(found->second), nullptr, nullptr, nullptr, nullptr);
        return found->second;
    }
    const std::string name = "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open("UTF-16LE", name.c_str());
    void* converter = nullptr;
    // iconv_open signals failure with -1, not null; storing null instead lets the other checks be
    // plain pointer tests.
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        ++mOpened;
        converter = cd;
    }
    mConverters.emplace(codePage, converter);  // an unknown code page is remembered too
    return converter;
}

void CodePageDecoder::Decode(void* converter, int, const std::string& bytes, ustring& out)
{
    std::string input = bytes;
    // Four output bytes per input byte plus eight spare: 3 bytes get 20.
    std::string output(bytes.size() * 4 + 8, '\0');
    char* in = input.data();
    size_t inLeft = input.size();
    char* o = output.data();
    size_t outLeft = output.size();
    while (inLeft > 0) {
        // On failure iconv leaves the pointers and counts at the offending byte, so the loop
        // resumes there. A sequence cut short at the end fails too.
        if (iconv(Handle(converter), &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1))
            break;
        if (outLeft < 2)
            break;
        // An undecodable byte becomes U+FFFD.
        ++in;
        --inLeft;
        o[0] = static_cast<char>(0xFD);
        o[1] = static_cast<char>(0xFF);
        o += 2;
        outLeft -= 2;
    }
    size_t produced = output.size() - outLeft;
    // Low byte first: 0x41, 0x00 gives 0x0041.
    for (size_t i = 0; i + 1 < produced; i += 2)
        out.push_back(static_cast<unsigned short>(static_cast<unsigned char>(output[i]) |
                                                  (static_cast<unsigned char>(output[i + 1]) << 8)));
}
