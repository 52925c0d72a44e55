#include "foundation/text/utfconverter.h"

#include "foundation/text/convertutf.h"

namespace {

// Room for an empty input; the room doubles until the output fits.
constexpr size_t kEmptyInputRoom = 2;

// Converts the whole input into out, starting with as many output units as
// input units and doubling the room (starting over) while the target is full.
template <typename In, typename Out, typename Routine>
bool ConvertWhole(const In* in, size_t length, std::basic_string<Out>& out, Routine routine)
{
    size_t room = length > 0 ? length : kEmptyInputRoom;
    for (;;) {
        out.assign(room, Out());
        const In* source = in;
        Out* target = out.data();
        const ConversionResult result = routine(&source, in + length, &target, target + room, lenientConversion);
        if (result == targetExhausted) {
            room *= 2;
            continue;
        }
        if (result != conversionOK) {
            out.clear();
            return false;
        }
        out.resize(static_cast<size_t>(target - out.data()));
        return true;
    }
}

// The UTF-16 to UTF-8 routine writing into char storage.
ConversionResult UTF16toUTF8Chars(const unsigned short** source, const unsigned short* sourceEnd, char** target,
                                  char* targetEnd, ConversionFlags flags)
{
    unsigned char* t = reinterpret_cast<unsigned char*>(*target);
    const ConversionResult result =
        ConvertUTF16toUTF8(source, sourceEnd, &t, reinterpret_cast<unsigned char*>(targetEnd), flags);
    *target = reinterpret_cast<char*>(t);
    return result;
}

bool IsBadRange(const void* in, int length) { return length < 0 || (in == nullptr && length > 0); }

} // namespace

bool CUTFConverter::ConvertUTF8toUTF16(const std::string& in, ustring& out)
{
    return ConvertWhole(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out, ::ConvertUTF8toUTF16);
}

bool CUTFConverter::ConvertUTF8toUTF16(const char* in, int length, ustring& out)
{
    if (IsBadRange(in, length)) {
        out.clear();
        return false;
    }
    return ConvertWhole(reinterpret_cast<const unsigned char*>(in), static_cast<size_t>(length), out,
                        ::ConvertUTF8toUTF16);
}

bool CUTFConverter::ConvertUTF16toUTF8(const ustring& in, std::string& out)
{
    return ConvertWhole(in.data(), in.size(), out, UTF16toUTF8Chars);
}

bool CUTFConverter::ConvertUTF16toUTF8(const unsigned short* in, int length, std::string& out)
{
    if (IsBadRange(in, length)) {
        out.clear();
        return false;
    }
    return ConvertWhole(in, static_cast<size_t>(length), out, UTF16toUTF8Chars);
}
