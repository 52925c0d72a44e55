#pragma once
// RtfReader: the plain text of an RTF document.
//
// What it understands:
// - groups { } with their own state (skipped destination, \ucN, font);
//   a '}' without its '{' is ignored, groups left open end with the text;
// - destinations that hold no body text are skipped: {\*\...}, font, colour,
//   style and list tables, document information, pictures, objects,
//   headers and footers, field instructions (their results are kept);
// - \par, \sect, \line, \page and an escaped line end give LF; \tab and
//   \cell give TAB; \row gives LF;
// - \'hh bytes in the document's code page (\ansicpg, \mac, \pc, \pca) or
//   the current font's (\fcharset of the font table); runs of them are
//   decoded together, so double-byte code pages work;
// - \uN (negative values count from 65536) followed by \ucN fallback
//   characters that are skipped (default 1);
// - \~ no-break space, \_ no-break hyphen, \- optional hyphen (dropped),
//   named punctuation (\emdash, \lquote, \bullet ...); \binN skips N bytes.
// - \b and \i (a parameter of 0 turns them off) and \plain give the bold
//   and italic runs of the text, for readers that keep them.
// Raw CR and LF are ignored. Everything else (formatting) is dropped.
//
// Limits: groups nest at most kMaxDepth deep (deeper groups share the state
// of the last), numeric parameters are clamped, output never holds more
// units than the input has bytes. Never throws for bad input.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"

// Decodes bytes of a Windows or Mac code page (1252, 10000, or any the
// system knows: the C library's iconv as CP<n>, the code pages of Windows)
// and appends them; unknown code pages are read as Windows-1252. One
// converter per code page is kept until Close (crawler/posix/ and
// windows/crawler/ hold the system's part).
class CodePageDecoder {
public:
    CodePageDecoder() = default;
    ~CodePageDecoder();
    CodePageDecoder(const CodePageDecoder&) = delete;
    CodePageDecoder& operator=(const CodePageDecoder&) = delete;

    void Append(int codePage, const std::string& bytes, ustring& out);
    void Close();
    // Converters opened since construction.
    size_t ConvertersOpened() const { return mOpened; }

private:
    // The system's converter for the code page, opened once; null when it
    // knows none.
    void* Converter(int codePage);
    // Appends the decoded bytes (an undecodable byte as U+FFFD).
    void Decode(void* converter, int codePage, const std::string& bytes, ustring& out);

    std::map<int, void*> mConverters;
    size_t mOpened = 0;
};

// A run of bold or italic text: units [start, start + length) of the text.
struct RtfStyleRun {
    size_t start = 0;
    size_t length = 0;
    bool bold = false;
    bool italic = false;

    bool operator==(const RtfStyleRun&) const = default;
};

class RtfReader {
public:
    static constexpr int kMaxDepth = 256;

    // True when the bytes start like an RTF document ("{\rtf").
    static bool LooksLikeRtf(const char* data, size_t length);
    // The text of the document (replaced) and, when runs is given, its bold
    // and italic runs in text order (replaced; neighbouring runs of the same
    // style are one).
    void Read(const char* data, size_t length, ustring& text, std::vector<RtfStyleRun>* runs = nullptr);
    // Character-set converters opened by the reads so far.
    size_t ConvertersOpened() const { return mDecoder.ConvertersOpened(); }

private:
    struct State {
        bool skip = false;
        int uc = 1;
        int codePage = 0;  // 0: the document's
        bool bold = false;
        bool italic = false;
    };

    void FlushBytes();
    void Emit(unsigned short unit);
    // Files the units appended since from under the current style.
    void NoteStyle(size_t from);
    void ControlWord(const std::string& word, bool hasParam, long param);
    int CodePageOfCharset(long charset) const;

    ustring* mOut = nullptr;
    std::vector<RtfStyleRun>* mRuns = nullptr;
    State mState;
    State mStack[kMaxDepth];
    int mDepth = 0;
    int mOverflow = 0;
    int mDocCodePage = 1252;
    std::string mPendingBytes;
    int mPendingCodePage = 1252;
    int mSkipFallback = 0;
    bool mNextIsDestination = false;
    bool mGroupStart = false;
    bool mInFontTable = false;
    long mFontBeingDefined = -1;
    std::map<long, int> mFontCodePages;
    CodePageDecoder mDecoder;
};
