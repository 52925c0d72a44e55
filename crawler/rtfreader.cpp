/*
 * Turns RTF bytes into plain text units in one pass, with the bold and italic runs on request.
 * Read splits the input into braces, control words, symbols and plain characters; ControlWord
 * applies the words to the state of the current group. Text leaves through Emit or, for code page
 * bytes, is gathered in mPendingBytes and decoded by FlushBytes. Those bytes take the style in
 * force when they are flushed, so a flush must come before any change of state. Braces save and
 * restore the state, which is how skipping, fonts and styles end with their group.
 */
#include "crawler/rtfreader.h"

#include <cstring>
#include <set>

#include "crawler/charsetconverters.h"

namespace {

constexpr long kMaxParam = 1L << 30;
constexpr int kMacRomanCodePage = 10000;

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Destinations whose text is not body text.
const std::set<std::string>& SkippedDestinations()
{
    static const std::set<std::string> names = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "objdata", "header", "headerl", "headerr",
        "headerf", "footer", "footerl", "footerr", "footerf", "fldinst", "listtable", "listoverridetable",
        "rsidtbl", "generator", "xmlnstbl", "themedata", "colorschememapping", "latentstyles", "datastore",
        "filetbl", "revtbl", "pgdsctbl", "bkmkstart", "bkmkend", "field_instruction", "nonshppict", "shpinst",
        "mmathPr", "listtext", "pntext", "pntxta", "pntxtb", "template", "userprops", "docvar", "xe", "tc",
    };
    return names;
}

struct NamedUnit {
    const char* word;
    unsigned short unit;
};

const NamedUnit kNamedUnits[] = {
    {"emdash", 0x2014}, {"endash", 0x2013}, {"bullet", 0x2022},  {"lquote", 0x2018},
    {"rquote", 0x2019}, {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", 0x2003},
    {"enspace", 0x2002}, {"qmspace", 0x2005},
};

}  // namespace

// Releases converters that are still open when a read ended early, before its own Close.
CodePageDecoder::~CodePageDecoder()
{
    Close();
}

void CodePageDecoder::Append(int codePage, const std::string& bytes, ustring& out)
{
    if (bytes.empty())
        return;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (codePage == kMacRomanCodePage) {
        // These built-in tables give one unit for each byte, so the output can be sized before the
        // conversion.
        size_t start = out.size();
        out.resize(start + bytes.size());
        CCharsetConverterImp::MacRoman().ToUnicode(static_cast<long>(bytes.size()), data, out.data() + start);
        return;
    }
    // 1252 and values of 0 or less go straight to the built-in table below, as does a code page
    // for which the system has no converter.
    if (codePage != 1252 && codePage > 0) {
        if (void* converter = Converter(codePage)) {
            Decode(converter, codePage, bytes, out);
            return;
        }
    }
    size_t start = out.size();
    out.resize(start + bytes.size());
    CCharsetConverterImp::Windows1252().ToUnicode(static_cast<long>(bytes.size()), data, out.data() + start);
}

bool RtfReader::LooksLikeRtf(const char* data, size_t length)
{
    return length >= 5 && std::memcmp(data, "{\\rtf", 5) == 0;
}

// Maps a font's \fcharset number to a code page. 0 means no code page of its own, and the text
// then uses the document's.
int RtfReader::CodePageOfCharset(long charset) const
{
    switch (charset) {
    case 77: return kMacRomanCodePage;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return 0;
    }
}

void RtfReader::FlushBytes()
{
    if (mPendingBytes.empty())
        return;
    // The position is taken before decoding because the number of units can differ from the number
    // of bytes; NoteStyle then covers exactly what was appended.
    const size_t from = mOut->size();
    mDecoder.Append(mPendingCodePage, mPendingBytes, *mOut);
    mPendingBytes.clear();
    NoteStyle(from);
}

void RtfReader::Emit(unsigned short unit)
{
    // Pending bytes come earlier in the document than this unit, so they must be written first to
    // keep the text in order.
    FlushBytes();
    if (mState.skip)
        return;
    mOut->push_back(unit);
    NoteStyle(mOut->size() - 1);
}

void RtfReader::NoteStyle(size_t from)
{
    if (!mRuns || (!mState.bold && !mState.italic) || mOut->size() <= from)
        return;
    const size_t length = mOut->size() - from;
    if (!mRuns->empty()) {
        RtfStyleRun& last = mRuns->back();
        // Units arrive mostly one by one, so a run that touches the last one in the same style
        // extends it: bold "ab" first files {0, 1} and then grows it to {0, 2}.
        if (last.start + last.length == from && last.bold == mState.bold && last.italic == mState.italic) {
            last.length += length;
            return;
        }
    }
    mRuns->push_back({from, length, mState.bold, mState.italic});
}

void RtfReader::ControlWord(const std::string& word, bool hasParam, long param)
{
    // Only the first control word of a group, or the one after \*, can open a destination. Both
    // flags are used up here, so in {\b\footer x} the word footer is ignored and x stays in the
    // text.
    bool destination = mNextIsDestination || mGroupStart;
    bool starred = mNextIsDestination;
    mNextIsDestination = false;
    mGroupStart = false;

    // The font table is itself skipped text, so its words are picked up here, before the returns
    // below. {\f0\fcharset204 ...} stores code page 1251 for font 0, and a later \f0 in the body
    // selects it. A \cpg after the \fcharset replaces its value.
    if (mInFontTable && mState.skip) {
        if (word == "f" && hasParam)
            mFontBeingDefined = param;
        else if (word == "fcharset" && mFontBeingDefined >= 0)
            mFontCodePages[mFontBeingDefined] = CodePageOfCharset(param);
        else if (word == "cpg" && mFontBeingDefined >= 0 && param > 0)
            mFontCodePages[mFontBeingDefined] = static_cast<int>(param);
    }
    // A starred destination is skipped whether its name is known or not. The skip flag belongs to
    // the group state, so the closing brace ends it.
    if (starred || (destination && SkippedDestinations().count(word) != 0)) {
        if (word == "fonttbl")
            mInFontTable = true;
        mState.skip = true;
        return;
    }

    if (word == "u" && hasParam) {
        long value = param < 0 ? param + 65536 : param;
        Emit(value >= 0 && value <= 0xFFFF ? static_cast<unsigned short>(value) : 0xFFFD);
        // Set after the unit is written; Read then drops that many of the following characters.
        mSkipFallback = mState.uc;
        return;
    }
    if (word == "b" || word == "i") {
        (word == "b" ? mState.bold : mState.italic) = !hasParam || param != 0;
        return;
    }
    if (word == "plain") {
        mState.bold = false;
        mState.italic = false;
        return;
    }
    if (word == "uc") {
        // A missing parameter or one outside 0 to 15 falls back to 1, so a bad count cannot
        // swallow a long stretch of text.
        mState.uc = hasParam && param >= 0 && param < 16 ? static_cast<int>(param) : 1;
        return;
    }
    if (word == "par" || word == "sect" || word == "line" || word == "page" || word == "row") {
        Emit(u'\n');
        return;
    }
    if (word == "tab" || word == "cell") {
        Emit(u'\t');
        return;
    }
    for (const NamedUnit& named : kNamedUnits)
        if (word == named.word) {
            Emit(named.unit);
            return;
        }
    if (word == "ansicpg" && hasParam && param > 0) {
        mDocCodePage = static_cast<int>(param);
        return;
    }
    if (word == "mac") {
        mDocCodePage = kMacRomanCodePage;
        return;
    }
    if (word == "pc") {
        mDocCodePage = 437;
        return;
    }
    if (word == "pca") {
        mDocCodePage = 850;
        return;
    }
    // Inside skipped text \f may be a font table definition, so it selects nothing there. An
    // undefined font falls back to the document's code page.
    if (word == "f" && hasParam && !mState.skip) {
        auto found = mFontCodePages.find(param);
        mState.codePage = found != mFontCodePages.end() ? found->second : 0;
        return;
    }
}

void RtfReader::Read(const char* data, size_t length, ustring& text, std::vector<RtfStyleRun>* runs)
{
    text.clear();
    text.reserve(length / 2);
    mOut = &text;
    mRuns = runs;
    if (mRuns)
        mRuns->clear();
    // Everything left from an earlier document is reset, so one reader can be used for several
    // reads; only the count of opened converters carries on.
    mState = State();
    mDepth = 0;
    mOverflow = 0;
    mDocCodePage = 1252;
    mPendingBytes.clear();
    mSkipFallback = 0;
    mNextIsDestination = false;
    mGroupStart = false;
    mInFontTable = false;
    mFontBeingDefined = -1;
    mFontCodePages.clear();

    size_t i = 0;
    while (i < length) {
        char c = data[i];
        if (c == '{') {
            // The group may change style or code page, so the bytes before it are decoded under
            // the outer state first.
            FlushBytes();
            // With 256 groups open, deeper ones are only counted. Their closing braces lower
            // mOverflow before the stack is touched, so the outer groups still get their own
            // states back.
            if (mDepth < kMaxDepth)
                mStack[mDepth++] = mState;
            else
                ++mOverflow;
            mGroupStart = true;
            mSkipFallback = 0;
            ++i;
            continue;
        }
        if (c == '}') {
            // This must come before the state is restored, or the group's last bytes would be
            // filed under the outer style.
            FlushBytes();
            if (mOverflow > 0) {
                --mOverflow;
            } else if (mDepth > 0) {
                // The closing brace of a single font entry returns to a state that still skips, so
                // the table stays open; only the brace that returns to unskipped text ends it.
                bool leavingFontTable = mInFontTable && mState.skip;
                mState = mStack[--mDepth];
                if (leavingFontTable && !mState.skip)
                    mInFontTable = false;
            }
            mGroupStart = false;
            mNextIsDestination = false;
            mSkipFallback = 0;
            ++i;
            continue;
        }
        // Raw line ends do not count as fallback characters and leave mGroupStart set, so a
        // destination word may stand on the line after its brace.
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            mGroupStart = false;
            if (mSkipFallback > 0) {
                --mSkipFallback;
                ++i;
                continue;
            }
            // Raw high bytes are treated like \'hh and gathered, so that the bytes of a
            // double-byte character reach the decoder together.
            if (static_cast<unsigned char>(c) >= 0x80 && !mState.skip) {
                int codePage = mState.codePage != 0 ? mState.codePage : mDocCodePage;
                // One pending run has one code page, so a change of code page decodes the bytes
                // gathered so far.
                if (!mPendingBytes.empty() && codePage != mPendingCodePage)
                    FlushBytes();
                mPendingCodePage = codePage;
                mPendingBytes.push_back(c);
            } else {
                Emit(static_cast<unsigned char>(c));
            }
            ++i;
            continue;
        }

        // A backslash.
        ++i;
        if (i >= length)
            break;
        char next = data[i];
        if (IsLetter(next)) {
            size_t start = i;
            // The word keeps at most 32 letters; the loop below passes over the rest so that they
            // do not appear as text.
            while (i < length && IsLetter(data[i]) && i - start < 32)
                ++i;
            std::string word(data + start, i - start);
            while (i < length && IsLetter(data[i]))
                ++i;
            bool hasParam = false;
            bool negative = false;
            long param = 0;
            // A minus sign belongs to the parameter only when a digit follows; otherwise it stays
            // in the input as text.
            if (i < length && data[i] == '-' && i + 1 < length && IsDigit(data[i + 1])) {
                negative = true;
                ++i;
            }
            while (i < length && IsDigit(data[i])) {
                hasParam = true;
                if (param < kMaxParam)
                    param = param * 10 + (data[i] - '0');
                ++i;
            }
            if (negative)
                param = -param;
            // One space ends the control word and is not text; a second one is, so "\tab  x" gives
            // TAB, space, x.
            if (i < length && data[i] == ' ')
                ++i;
            // The raw bytes may contain braces and backslashes, so they are jumped over before
            // anything else looks at them. A count beyond the end stops at the end.
            if (word == "bin") {
                FlushBytes();
                size_t skip = hasParam && param > 0 ? static_cast<size_t>(param) : 0;
                i += skip < length - i ? skip : length - i;
                continue;
            }
            // A whole control word counts as one fallback character and has no effect here.
            if (mSkipFallback > 0) {
                --mSkipFallback;
                continue;
            }
            if (word != "u" || !hasParam)
                FlushBytes();
            ControlWord(word, hasParam, param);
            continue;
        }
        ++i;
        mGroupStart = false;
        if (next == '\'') {
            int high = i < length ? HexValue(data[i]) : -1;
            int low = i + 1 < length ? HexValue(data[i + 1]) : -1;
            // With two hex digits both are consumed even when the byte is then dropped, as a
            // fallback or in skipped text. Otherwise what follows the quote is read again as
            // ordinary input.
            if (high >= 0 && low >= 0)
                i += 2;
            if (mSkipFallback > 0) {
                --mSkipFallback;
                continue;
            }
            if (high < 0 || low < 0 || mState.skip)
                continue;
            int codePage = mState.codePage != 0 ? mState.codePage : mDocCodePage;
            if (!mPendingBytes.empty() && codePage != mPendingCodePage)
                FlushBytes();
            mPendingCodePage = codePage;
            // Gathered rather than decoded at once: in code page 932, \'82\'a0 is a single
            // character, U+3042, and neither byte can be decoded alone.
            mPendingBytes.push_back(static_cast<char>(high * 16 + low));
            continue;
        }
        if (mSkipFallback > 0) {
            --mSkipFallback;
            continue;
        }
        switch (next) {
        case '*':
            // Remembered until the next control word, which ControlWord then treats as a
            // destination to skip.
            mNextIsDestination = true;
            break;
        case '\\':
        case '{':
        case '}':
            Emit(static_cast<unsigned char>(next));
            break;
        case '~':
            Emit(0x00A0);
            break;
        case '_':
            Emit(0x2011);
            break;
        case '\r':
        case '\n':
            Emit(u'\n');
            break;
        case '\t':
            Emit(u'\t');
            break;
        default:
            break;  // \- and unknown symbols
        }
    }
    // Text that ends without a closing brace, or with a lone backslash, may still have bytes
    // waiting.
    FlushBytes();
    mDecoder.Close();
    // Both pointers refer to the caller's objects and are valid only during the read.
    mOut = nullptr;
    mRuns = nullptr;
}
