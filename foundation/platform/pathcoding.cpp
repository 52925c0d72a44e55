/*
 * Converts file names between the bytes Linux uses, UTF-16 text and a link form that is valid
 * UTF-8. DecodePathUTF8 and PathToLinkText ask ValidSequenceLength what starts at the current
 * byte; a refused byte is escaped alone and the scan goes on at the next one. Encoding goes
 * through EncodeOne, which joins surrogate pairs and turns escapes back into bytes;
 * EncodedPathLength measures with it too, so lengths agree with the encoded text. The functions
 * share no state.
 */
#include "foundation/platform/pathcoding.h"

namespace {

constexpr unsigned short kEscapeBase = 0xDC00;
// Characters U+EF80..U+EFFF carry single bytes in the link form.
constexpr unsigned long kLinkByteBase = 0xEF00;
constexpr unsigned long kLinkByteFirst = 0xEF80;
constexpr unsigned long kLinkByteLast = 0xEFFF;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidSequenceLength(const std::string& s, size_t i, unsigned long* code)
{
    // i must be below s.size(). *code is set only when the sequence is valid.
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned long c;
    unsigned long min;
    if (b0 < 0x80) {
        *code = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        // Continuation bytes, C0 and C1 (overlong forms only) and F5 upwards (beyond U+10FFFF)
        // cannot start a sequence.
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (!IsContinuation(b))
            return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: E0 80 AF gives 0x2F, below 0x800. Surrogates must be refused for
    // the round trip: if ED B2 80 decoded to U+DC80, EncodeOne would write it back as the single
    // byte 80.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code = c;
    return len;
}

// Checks nothing: a surrogate passed in comes out as three bytes that ValidSequenceLength refuses.
void AppendUTF8(std::string& out, unsigned long c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsHighSurrogate(unsigned short u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(unsigned short u) { return u >= 0xDC00 && u <= 0xDFFF; }
// These units are low surrogates too, so one stands for a byte only when it is not the second half
// of a pair.
bool IsByteEscape(unsigned short u) { return u >= 0xDC80 && u <= 0xDCFF; }

// Appends count ASCII units of one width as units of another.
template <class Out, class In>
void AppendASCII(Out& out, const In* from, size_t count)
{
    // The units must be below 0x80, and from must not point into out, whose storage resize may
    // move.
    const size_t at = out.size();
    out.resize(at + count);
    for (size_t k = 0; k < count; ++k)
        out[at + k] = static_cast<typename Out::value_type>(from[k]);
}

// Encodes the character at text[i] (a pair counts as one); returns the units used.
size_t EncodeOne(const ustring& text, size_t i, size_t end, std::string& out)
{
    const unsigned short u = text[i];
    // Taking both units of a pair at once keeps its low half from being read as a byte escape.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (IsHighSurrogate(u) && i + 1 < end && IsLowSurrogate(text[i + 1])) {
        const unsigned long c = 0x10000 + ((static_cast<unsigned long>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        AppendUTF8(out, c);
        return 2;
    }
    if (IsByteEscape(u)) {
        out += static_cast<char>(u - kEscapeBase);
        return 1;
    }
    AppendUTF8(out, u);
    return 1;
}

}  // namespace

ustring DecodePathUTF8(const std::string& bytes)
{
    ustring out;
    // Enough for the whole result: no sequence yields more units than it has bytes.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // A run of ASCII bytes, one unit each.
        size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80)
            ++ascii;
        if (ascii > i) {
            AppendASCII(out, bytes.data() + i, ascii - i);
            i = ascii;
            continue;
        }
        unsigned long c = 0;
        const size_t len = ValidSequenceLength(bytes, i, &c);
        if (len == 0) {
            // Only one byte is consumed, so that good text right after a bad byte is still found:
            // E2 82 41 becomes U+DCE2, U+DC82 and the letter A.
            out += static_cast<unsigned short>(kEscapeBase + static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            // The reverse of the sum in EncodeOne: 0x1F600 leaves 0xF600, which splits into D83D
            // and DE00.
            c -= 0x10000;
            out += static_cast<unsigned short>(0xD800 + (c >> 10));
            out += static_cast<unsigned short>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<unsigned short>(c);
        }
        i += len;
    }
    return out;
}

std::string EncodePathUTF8(const ustring& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // A run of ASCII units, one byte each.
        size_t ascii = i;
        while (ascii < text.size() && text[ascii] < 0x80)
            ++ascii;
        if (ascii > i) {
            AppendASCII(out, text.data() + i, ascii - i);
            i = ascii;
            continue;
        }
        i += EncodeOne(text, i, text.size(), out);
    }
    return out;
}

size_t EncodedPathLength(const ustring& text, size_t begin, size_t end)
{
    size_t length = 0;
    std::string out;
    for (size_t i = begin; i < end;) {
        if (text[i] < 0x80) {
            ++length;
            ++i;
            continue;
        }
        out.clear();
        // A pair cut in two by end counts as a lone high surrogate, three bytes instead of the
        // pair's four.
        i += EncodeOne(text, i, end, out);
        length += out.size();
    }
    return length;
}

std::string PathToLinkText(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        unsigned long c = 0;
        const size_t len = ValidSequenceLength(bytes, i, &c);
        if (len != 0 && (c < kLinkByteFirst || c > kLinkByteLast)) {
            out.append(bytes, i, len);
            i += len;
            continue;
        }
        // The bytes escaped here are 0x80 or above, so they land in U+EF80..U+EFFF. The byte E9
        // becomes U+EFE9; the character U+EF80 (EE BE 80) becomes U+EFEE, U+EFBE, U+EF80.
        const size_t escaped = len == 0 ? 1 : len;
        for (size_t k = 0; k < escaped; ++k)
            AppendUTF8(out, kLinkByteBase + static_cast<unsigned char>(bytes[i + k]));
        i += escaped;
    }
    return out;
}

std::string LinkTextToPath(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned long c = 0;
        const size_t len = ValidSequenceLength(text, i, &c);
        if (len == 3 && c >= kLinkByteFirst && c <= kLinkByteLast) {
            out += static_cast<char>(c - kLinkByteBase);
            i += 3;
        } else {
            // Copying a longer sequence byte by byte is enough, as its continuation bytes never
            // start a sequence themselves.
            out += text[i];
            ++i;
        }
    }
    return out;
}

ustring DisplayableName(const ustring& name)
{
    ustring out = name;
    for (unsigned short& u : out)
        if (IsByteEscape(u))
            u = 0xFFFD;
    return out;
}
