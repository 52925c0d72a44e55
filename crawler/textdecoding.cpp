#include "crawler/textdecoding.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crawler/charsettables.h"

namespace {

constexpr unsigned short kReplacement = 0xFFFD;

// The length of the well-formed UTF-8 sequence at s[0..n) and its code point;
// 0 when it is malformed (malformedLength: the bytes the bad sequence spans),
// -1 when it is cut short by the end of the bytes.
int ReadUTF8(const unsigned char* s, size_t n, unsigned long& cp, size_t* malformedLength = nullptr)
{
    if (malformedLength)
        *malformedLength = 1;
    unsigned char c = s[0];
    int extra;
    unsigned long min;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF)
        extra = 1, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        extra = 2, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        extra = 3, cp = c & 0x07, min = 0x10000;
    else
        return 0;
    for (int j = 1; j <= extra; ++j) {
        if (static_cast<size_t>(j) >= n)
            return -1;
        if ((s[j] & 0xC0) != 0x80) {
            if (malformedLength)
                *malformedLength = static_cast<size_t>(j);
            return 0;
        }
        cp = (cp << 6) | (s[j] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        if (malformedLength)
            *malformedLength = static_cast<size_t>(extra + 1);
        return 0;
    }
    return extra + 1;
}

void PutCodePoint(unsigned long cp, ustring& out)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<unsigned short>(cp));
    }
}

unsigned short SingleByte(unsigned char c, const unsigned short* highHalf)
{
    return c < 0x80 ? c : highHalf[c - 0x80];
}

// Bytes read at a time.
constexpr size_t kChunkBytes = 1 << 20;
// What a chunk's taker answers to end the walk.
constexpr size_t kStop = static_cast<size_t>(-1);

// Hands the bytes [from, length) to take(bytes, n, last) a chunk at a time;
// take answers how many it used, and the rest (a character cut by the
// chunk's end) comes again in front of the next chunk, or kStop. A read
// that gives fewer bytes than asked ends the text there.
template <class Take>
void ForEachChunk(const PlainTextReader& read, size_t from, size_t length, Take take)
{
    std::vector<unsigned char> buffer;
    size_t kept = 0;
    for (size_t at = from;;) {
        const size_t n = std::min(kChunkBytes, length - at);
        buffer.resize(kept + n);
        const size_t got = n > 0 ? std::min(read(at, buffer.data() + kept, n), n) : 0;
        buffer.resize(kept + got);
        at += got;
        const bool last = got < n || at >= length;
        const size_t used = take(buffer.data(), buffer.size(), last);
        if (last || used == kStop)
            return;
        kept = buffer.size() - used;
        std::memmove(buffer.data(), buffer.data() + used, kept);
    }
}

// Counts the well-formed multi-byte characters and the stray bytes; the
// bytes used (all of them unless a character is cut short before the last
// chunk). stop: the survey is over.
size_t SurveyUTF8(const unsigned char* s, size_t n, bool last, bool cutBySizeLimit, size_t& multiByte, size_t& stray,
                  bool& stop)
{
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        unsigned long cp;
        int length = ReadUTF8(s + i, n - i, cp);
        if (length == -1 && !last)
            return i;
        if (length == -1 && cutBySizeLimit) {
            stop = true;
            return n;
        }
        if (length > 0) {
            ++multiByte;
            i += static_cast<size_t>(length);
        } else {
            ++stray;
            ++i;
        }
    }
    return n;
}

// UTF-8 with each stray byte as Windows-1252, or (replace) each malformed
// sequence as U+FFFD, appended to out; the bytes used, as above. An
// incomplete character at the end is dropped when dropIncompleteTail is set.
size_t DecodeUTF8(const unsigned char* s, size_t n, bool last, bool dropIncompleteTail, bool replace, ustring& out)
{
    for (size_t i = 0; i < n;) {
        unsigned long cp;
        size_t malformed = 1;
        int length = ReadUTF8(s + i, n - i, cp, &malformed);
        if (length > 0) {
            PutCodePoint(cp, out);
            i += static_cast<size_t>(length);
            continue;
        }
        if (length == -1 && !last)
            return i;
        if (length == -1 && dropIncompleteTail)
            return n;
        if (replace) {
            out.push_back(kReplacement);
            i += length == -1 ? n - i : malformed;
        } else {
            out.push_back(SingleByte(s[i], cWindows1252ToUTF16));
            ++i;
        }
    }
    return n;
}

size_t DecodeUTF16(const unsigned char* s, size_t n, bool bigEndian, ustring& out)
{
    const size_t units = n / 2;
    for (size_t k = 0; k < units; ++k)
        out.push_back(bigEndian ? static_cast<unsigned short>((s[2 * k] << 8) | s[2 * k + 1])
                                : static_cast<unsigned short>((s[2 * k + 1] << 8) | s[2 * k]));
    return units * 2;
}

size_t DecodeSingleByte(const unsigned char* s, size_t n, const unsigned short* highHalf, ustring& out)
{
    for (size_t i = 0; i < n; ++i)
        out.push_back(SingleByte(s[i], highHalf));
    return n;
}

}  // namespace

namespace {

// Decodes the n bytes read gives into text; after each chunk more(text) may
// take what text holds (and empty it), and answers false to stop. reserve:
// text is made room for the whole text at once.
template <class More>
void Decode(const PlainTextReader& read, size_t n, bool cutBySizeLimit, bool macText, bool reserve, ustring& text,
            More more)
{
    unsigned char head[3] = {0, 0, 0};
    const size_t headLength = n > 0 ? std::min(read(0, head, std::min<size_t>(n, 3)), std::min<size_t>(n, 3)) : 0;
    if (headLength < std::min<size_t>(n, 3))
        n = headLength;  // the text ends there
    auto utf16 = [&](size_t from, bool bigEndian) {
        if (reserve)
            text.reserve((n - from) / 2);
        ForEachChunk(read, from, n, [&](const unsigned char* s, size_t length, bool) {
            const size_t used = DecodeUTF16(s, length, bigEndian, text);
            return more(text) ? used : kStop;
        });
    };
    auto utf8 = [&](size_t from, bool replace) {
        if (reserve)
            text.reserve(n - from);
        ForEachChunk(read, from, n, [&](const unsigned char* s, size_t length, bool last) {
            const size_t used = DecodeUTF8(s, length, last, cutBySizeLimit, replace, text);
            return more(text) ? used : kStop;
        });
    };
    if (n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        utf8(3, true);
    } else if (n >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
        utf16(2, false);
    } else if (n >= 2 && head[0] == 0xFE && head[1] == 0xFF) {
        utf16(2, true);
    } else if (n >= 2 && head[0] != 0 && head[1] == 0) {
        utf16(0, false);
    } else if (n >= 2 && head[0] == 0 && head[1] != 0) {
        utf16(0, true);
    } else {
        size_t multiByte = 0, stray = 0;
        bool stop = false;
        ForEachChunk(read, 0, n, [&](const unsigned char* s, size_t length, bool last) {
            return stop ? kStop : SurveyUTF8(s, length, last, cutBySizeLimit, multiByte, stray, stop);
        });
        const unsigned short* highHalf = macText ? cMacRomanToUTF16 : cWindows1252ToUTF16;
        if (stray == 0 || (!macText && multiByte >= stray)) {
            utf8(0, false);
        } else {
            if (reserve)
                text.reserve(n);
            ForEachChunk(read, 0, n, [&](const unsigned char* s, size_t length, bool) {
                const size_t used = DecodeSingleByte(s, length, highHalf, text);
                return more(text) ? used : kStop;
            });
        }
    }
}

}  // namespace

void DecodePlainText(const PlainTextReader& read, size_t n, bool cutBySizeLimit, ustring& text, bool macText)
{
    text.clear();
    Decode(read, n, cutBySizeLimit, macText, true, text, [](ustring&) { return true; });
}

void DecodePlainTextInPieces(const PlainTextReader& read, size_t length, bool cutBySizeLimit,
                             const PlainTextTaker& take, bool macText)
{
    ustring piece;
    Decode(read, length, cutBySizeLimit, macText, false, piece, [&take](ustring& text) {
        if (text.empty())
            return true;
        const bool more = take(text);
        text.clear();
        return more;
    });
}

void DecodePlainText(const unsigned char* bytes, size_t n, bool cutBySizeLimit, ustring& text, bool macText)
{
    DecodePlainText(
        [bytes](size_t offset, unsigned char* buffer, size_t count) {
            std::memcpy(buffer, bytes + offset, count);
            return count;
        },
        n, cutBySizeLimit, text, macText);
}
