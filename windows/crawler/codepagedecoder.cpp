// The system's part of CodePageDecoder on Windows: MultiByteToWideChar,
// which turns an undecodable byte into U+FFFD itself.

#include "windows/platform/win32.h"

#include "crawler/rtfreader.h"

namespace {

// A known code page's converter is its own number (never 0 here).
void* Marker(int codePage) { return reinterpret_cast<void*>(static_cast<intptr_t>(codePage)); }

}  // namespace

void CodePageDecoder::Close() { mConverters.clear(); }

void* CodePageDecoder::Converter(int codePage)
{
    auto found = mConverters.find(codePage);
    if (found != mConverters.end())
        return found->second;
    void* converter = nullptr;
    if (IsValidCodePage(static_cast<UINT>(codePage))) {
        ++mOpened;
        converter = Marker(codePage);
    }
    mConverters.emplace(codePage, converter);  // an unknown code page is remembered too
    return converter;
}

void CodePageDecoder::Decode(void*, int codePage, const std::string& bytes, ustring& out)
{
    const int length = static_cast<int>(bytes.size());
    const int count = MultiByteToWideChar(static_cast<UINT>(codePage), 0, bytes.data(), length, nullptr, 0);
    if (count <= 0)
        return;
    std::wstring wide(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(static_cast<UINT>(codePage), 0, bytes.data(), length, wide.data(), count);
    for (wchar_t unit : wide)
        out.push_back(static_cast<unsigned short>(unit));
}
