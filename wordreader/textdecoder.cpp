/*
 * Turns the stored characters of a Word document into lines of plain text on an output stream.
 * DecodeDocument creates a Decoder, whose Run prepares notes, translation and lookup tables and
 * then reads the main text, footnotes, endnotes and both kinds of text boxes in that order. For
 * each character ReadPart notes whether a table row, paragraph style or character run begins,
 * drops field instructions and translates the rest. Place then applies those pending changes,
 * gathers text in mLine and passes finished lines to the writer. Styles, list counters and the row
 * cursor carry over from one part to the next.
 */
#include "wordreader/textdecoder.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <vector>

#include "wordreader/charactermapping.h"
#include "wordreader/chartranslation.h"
#include "wordreader/codepages.h"
#include "wordreader/layout.h"
#include "wordreader/notes.h"
#include "wordreader/stylesheet.h"
#include "wordreader/worddocument.h"

namespace {

// The three field marks are compared with the raw character; the codes that follow are compared
// after translation.
constexpr uint16_t kFieldStart = 19;
constexpr uint16_t kFieldSeparator = 20;
constexpr uint16_t kFieldEnd = 21;
constexpr uint32_t kPicture = 1;
constexpr uint32_t kCellMark = 7;
constexpr uint32_t kTab = 9;
constexpr uint32_t kLineBreak = 11;
constexpr uint32_t kPageBreak = 12;
constexpr uint32_t kParagraphEnd = 13;
constexpr uint32_t kColumnBreak = 14;
constexpr long kTwips = 50;  // millipoints per twip
constexpr long kDefaultFontSize = 20;
// Three bytes hold one UTF-8 character up to U+FFFF, so a bullet such as U+2022 fits whole.
constexpr size_t kListCharBytes = 3;

// Covers 11 to 14, so a paragraph end (13) counts as a break too.
bool IsBreak(uint32_t code) { return code >= kLineBreak && code <= kColumnBreak; }

// Gives the text of a list number without its trailing character. Formats 23, 25 and 255 have no
// number, and an unknown format falls back to decimal.
std::string NumberText(unsigned value, int format)
{
    switch (format) {
    case 1: return RomanNumber(value, true);
    case 2: return RomanNumber(value, false);
    case 3: return AlphaNumber(value, true);
    case 4: return AlphaNumber(value, false);
    case 5:
    case 7: {
        // The last two digits are checked first because 11, 12 and 13 take "th": 112 becomes
        // "112th" but 122 becomes "122nd".
        const unsigned last = value % 10;
        const unsigned tens = value % 100;
        const char* suffix = (tens >= 11 && tens <= 13) ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
        return std::to_string(value) + suffix;
    }
    // Pads to two digits: 7 gives "07" and 12 stays "12".
    case 22: {
        std::string text = std::to_string(value);
        return text.size() < 2 ? "0" + text : text;
    }
    case 23:
    case 25:
    case 255:
        return "";
    default:
        return std::to_string(value);
    }
}

// Good for one Run, since its counters and cursors are not reset. It keeps references to the
// document, options and messages, and pointers into the document's runs, so these must outlive it
// and stay unchanged meanwhile.
class Decoder {
public:
    Decoder(WordDocument& document, const ReaderOptions& options, ReaderMessages& messages, std::FILE* output)
        : mDoc(document), mOptions(options), mMessages(messages), mWriter(output)
    {
    }

    bool Run();

private:
    void ReadPart(int part);
    void Place(uint32_t code, const TextChar& c);
    void Store(uint32_t code);
    void StoreText(const std::string& text);
    // Also forgets a waiting high surrogate, so halves on two different lines are never joined.
    void NewLine() { mLine.clear(); mWidth = 0; mPendingHigh = 0; }
    // Drops a line with nothing but white space; FlushOrEmptyLine is the one that keeps it as an
    // empty line.
    void FlushLine() { if (HasText()) mWriter.WriteLine(mLine, mLineWidth, mAlignment); NewLine(); }
    void FlushOrEmptyLine();
    // The cell mark '\7' is not in the list, so a line of cell marks alone counts as text.
    bool HasText() const { return mLine.find_first_not_of(" \t\n\v\f\r") != std::string::npos; }
    void TakeStyle(const StyleInfo& style);
    void TakeFont();
    void StartLine();
    void BreakLine();
    const CharacterRun* RunHolding(uint64_t position) const;
    unsigned ListValue(const StyleInfo& style);
    RowVerdict Verdict(uint16_t modifier);

    WordDocument& mDoc;
    const ReaderOptions& mOptions;
    ReaderMessages& mMessages;
    PlainTextWriter mWriter;
    NoteReferences mNotes;
    TranslationContext mContext;
    long mLineWidth = kNoLineLimit;
    long mTabWidth = 36000;
    int mPart = kListMainText;

    // Inside a table row, '\7' ends a cell and '\n' a line within it. Both are appended directly
    // and add nothing to mWidth.
    std::string mLine;
    long mWidth = 0;
    // The first half of a surrogate pair while its second is awaited; 0 when there is none.
    uint32_t mPendingHigh = 0;

    // Notes.
    unsigned mFootnotes = 0;
    unsigned mEndnotes = 0;
    // Set by a footnote mark in the main text, and decides whether a rule is drawn before the
    // footnotes.
    bool mFootnoteNumbered = false;
    bool mEndnoteNumbered = false;

    // Paragraph state.
    const std::vector<StyleInfo>* mRuns = nullptr;
    size_t mStyleCursor = 0;
    // Raised in ReadPart and lowered in Place. A style that begins on a character with no output,
    // such as one in a field instruction, thus waits for the next character that is placed.
    bool mStyleStarts = false;
    bool mNextStylePending = false;
    StyleInfo mStyle = DefaultStyle();
    StyleInfo mNextStyle = DefaultStyle();
    bool mNextFontPending = false;
    std::unordered_map<uint32_t, size_t> mRunAt;  // character runs by start offset
    std::vector<std::pair<uint32_t, size_t>> mRunPositions;  // by start position, ascending
    // Position just after the last character read. A different position on the next one means that
    // the text has jumped to another piece or part.
    uint64_t mNextPosition = kNoOffset;
    bool mRunChanges = false;
    // May be null while mRunChanges is set: the position lies before the first run, and the
    // style's own font applies.
    const CharacterRun* mRunStarts = nullptr;
    const CharacterRun* mRun = nullptr;
    bool mHidden = false;
    bool mDeleted = false;
    bool mCapitals = false;
    long mSpaceBefore = 0;
    long mSpaceAfter = 0;
    long mLeftIndent = 0;
    long mFirstLineIndent = 0;
    long mRightIndent = 0;
    long mLeftIndentation = 0;
    int mAlignment = 0;
    bool mInList = false;
    bool mNeedsNumber = false;
    bool mNumberTaken = false;  // the paragraph's list value is taken
    unsigned mNumberValue = 0;
    bool mFirstLine = true;
    bool mParagraphPending = true;
    // Number of the current list, raised when a list paragraph follows one outside any list; 0
    // until the first list.
    unsigned mListSequence = 0;

    // Lists numbered before Word 97, and Word 97 counters.
    unsigned mLastSequence = 0;
    unsigned mLastValue = 0;
    // Last value given out, by list index and level.
    std::map<std::pair<uint16_t, uint8_t>, unsigned> mCounters;

    // Tables.
    const RowInfo* mRow = nullptr;
    bool mRowStarts = false;
    bool mRowEnds = false;
    bool mRowEndsFast = false;
    bool mInRow = false;
    // Stays set after a row until the next character is placed, so that Place can put space below
    // the table.
    bool mPreviousInRow = false;
    std::unordered_map<uint16_t, RowVerdict> mVerdicts;

    bool mSkipping = false;
    HeadingCounters mHeadings;
    const SectionInfo* mSection = nullptr;
};

// ReadPart asks this for each character, while a modifier belongs to many characters at once.
// Remembering the verdict means its properties are examined once per distinct modifier.
RowVerdict Decoder::Verdict(uint16_t modifier)
{
    if (modifier == 0)
        return kRowNothing;
    auto found = mVerdicts.find(modifier);
    if (found != mVerdicts.end())
        return found->second;
    const RowVerdict verdict = PropertyModifierRowVerdict(modifier, mDoc.Version(), mDoc.PropertyModifiers());
    mVerdicts.emplace(modifier, verdict);
    return verdict;
}

bool Decoder::Run()
{
    mNotes.Read(mDoc, mMessages);
    mContext = MakeTranslationContext(mDoc, mOptions);
    if (!mContext.utf8Output)
        mWriter.SetEightBitOutput(NbspCharacter(mContext.mapping));
    // Set after MakeTranslationContext, whose result replaces the whole context. The context
    // points at mNotes, so the decoder must not be moved from here on.
    mContext.noteKind = &NoteReferences::KindOf;
    mContext.notes = &mNotes;
    mLineWidth = LineWidthFor(mOptions.iLineWidth);
    // At least 1, because the tab code divides by it.
    mTabWidth = std::max(1L, mDoc.Properties().DefaultTabWidth());
    mRuns = &mDoc.Properties().styles.Entries();
    mRow = mDoc.Properties().NextRow();
    mSection = mDoc.Properties().GetSection(nullptr, 0);
    const std::vector<CharacterRun>& characterRuns = mDoc.Properties().CharacterRuns();
    for (size_t i = 0; i < characterRuns.size(); i++) {
        // A run without a file offset is left out of this table but can still be found by its
        // position below.
        if (characterRuns[i].startOffset != kNoStart)
            mRunAt[characterRuns[i].startOffset] = i;
        mRunPositions.emplace_back(characterRuns[i].startPosition, i);
    }
    // A stable sort keeps runs with equal positions in document order, and RunHolding then picks
    // the last of them.
    std::stable_sort(mRunPositions.begin(), mRunPositions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    mNextFontPending = true;  // the first paragraph's style font
    if (mRuns->empty()) {
        // No paragraph runs: the style sheet's normal style for every paragraph.
        mDoc.Properties().sheet.FillStyle(0, mNextStyle);
        CorrectStyleValues(mNextStyle, mContext.utf8Output, static_cast<char>(mContext.bullet));
        mNextStylePending = true;
    }

    ReadPart(kListMainText);
    if (mFootnoteNumbered)
        mWriter.WriteLine(std::string(23, '-'), mLineWidth, 0);
    // Counting starts again so that the marks in the footnote texts get the same numbers as their
    // references: the first is [1] in both places.
    mFootnotes = 0;
    ReadPart(kListFootnotes);
    if (mEndnoteNumbered)
        mWriter.WriteLine(std::string(23, '-'), mLineWidth, 0);
    // Reset only after the footnotes, because endnote marks inside them are counted as well.
    mEndnotes = 0;
    ReadPart(kListEndnotes);
    if (mDoc.Text().ExistsTextBox())
        mWriter.WriteLine(std::string(23, '-'), mLineWidth, 0);
    ReadPart(kListTextBoxes);
    if (mDoc.Text().ExistsHeaderTextBox())
        mWriter.WriteLine(std::string(23, '-'), mLineWidth, 0);
    ReadPart(kListHeaderTextBoxes);
    mWriter.Epilogue();
    return mWriter.Good();
}

void Decoder::ReadPart(int part)
{
    mPart = part;
    // A field left open in one part must not swallow the text of the next.
    mSkipping = false;
    TextChar c;
    while (mDoc.Text().NextChar(mDoc.File(), part, c)) {
        if (mRow) {
            // The row flags stay up until Place acts on them, even if this character itself is
            // skipped.
            if (!mRowStarts && c.fileOffset == mRow->fileOffsetStart)
                mRowStarts = true;
            if (!mRowEnds && c.fileOffset == mRow->fileOffsetEnd)
                mRowEnds = true;
        }
        if (!mRowEndsFast && Verdict(c.modifier) == kRowEnd)
            mRowEndsFast = true;
        if (!mStyleStarts && mStyleCursor < mRuns->size() && c.fileOffset == (*mRuns)[mStyleCursor].startOffset)
            mStyleStarts = true;
        if (!mRunPositions.empty()) {
            if (c.position != mNextPosition) {
                // A piece (or part) can begin inside a run: the run holding it.
                mRunStarts = RunHolding(c.position);
                mRunChanges = true;
            } else {
                const auto run = mRunAt.find(static_cast<uint32_t>(c.fileOffset));
                if (run != mRunAt.end()) {
                    mRunStarts = &mDoc.Properties().CharacterRuns()[run->second];
                    mRunChanges = true;
                }
            }
            // Positions count bytes: after a UTF-16 character at 100 the next is expected at 102,
            // after an 8-bit one at 101.
            mNextPosition = c.position + (c.utf16 ? 2 : 1);
        }
        // Text from the start mark to the separator is the field's instruction and is dropped;
        // from the separator to the end mark it is the visible result and is kept.
        if (c.value == kFieldStart) {
            mSkipping = true;
            continue;
        }
        if (c.value == kFieldSeparator || c.value == kFieldEnd) {
            mSkipping = false;
            continue;
        }
        if (mSkipping)
            continue;
        const uint32_t code = TranslateCharacter(c.value, c.fileOffset, c.utf16, mContext);
        // Code 0 means no output. Changes noted for this character stay pending for the next one.
        if (code != 0)
            Place(code, c);
    }
    if (mInRow) {
        // A row whose end never came: its cells as text, nothing dropped.
        std::replace(mLine.begin(), mLine.end(), '\7', ' ');
        std::replace(mLine.begin(), mLine.end(), '\n', ' ');
        mInRow = false;
        mPreviousInRow = false;
        mRowStarts = mRowEnds = mRowEndsFast = false;
    }
    FlushLine();
}

// Adds to the line and its width together; appending to mLine directly leaves the width behind.
void Decoder::StoreText(const std::string& text)
{
    mLine += text;
    mWidth += TextWidth(text, mContext.utf8Output);
}

void Decoder::Store(uint32_t code)
{
    // UTF-16 surrogate pairs come as two units: joined into one character.
    if (code >= 0xD800 && code <= 0xDBFF) {
        mPendingHigh = code;
        return;
    }
    if (code >= 0xDC00 && code <= 0xDFFF && mPendingHigh) {
        // For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code = 0x10000 + ((mPendingHigh - 0xD800) << 10) + (code - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
        // A low half with no high half before it becomes the replacement character. A high half
        // followed by an ordinary character is dropped.
        code = 0xFFFD;
    }
    mPendingHigh = 0;
    std::string bytes;
    if (mContext.utf8Output)
        AppendUTF8(bytes, code);
    else
        bytes.push_back(static_cast<char>(code & 0xFF));
    StoreText(bytes);
}

void Decoder::FlushOrEmptyLine()
{
    if (HasText())
        mWriter.WriteLine(mLine, mLineWidth, mAlignment);
    else
        mWriter.MoveToNextLine();
    NewLine();
}

// Makes a style the current one, with its measures changed from twips to millipoints: an indent of
// 720 twips becomes 36,000, which is 36 points.
void Decoder::TakeStyle(const StyleInfo& style)
{
    mStyle = style;
    mSpaceBefore = style.spaceBefore * kTwips;
    mSpaceAfter = style.spaceAfter * kTwips;
    mLeftIndent = style.leftIndent * kTwips;
    mFirstLineIndent = style.firstLineIndent * kTwips;
    mRightIndent = style.rightIndent * kTwips;
    mAlignment = style.alignment;
    // Read before mInList is overwritten: only the step from outside a list to inside starts a new
    // sequence, so neighbouring list paragraphs share one.
    const bool wasInList = mInList;
    mInList = StyleImpliesList(style, mDoc.Version());
    mNeedsNumber = mInList && !style.numPause;
    mNumberTaken = false;
    if (mInList && !wasInList)
        mListSequence++;
}

// The font of the paragraph's style, with the sprms of the character run in
// force over it.
void Decoder::TakeFont()
{
    const StyleSheet& sheet = mDoc.Properties().sheet;
    // The style's font is filled in first and the run's changes go on top; without a run the
    // style's font stands alone.
    FontInfo font = DefaultFont(0);
    sheet.FillFont(mStyle.istd, font);
    if (mRun) {
        if (mDoc.Version() == 8)
            Get8FontInfo(mRun->sprms, font, &sheet, mStyle.istd);
        else
            Get6FontInfo(mRun->sprms, font, &sheet, mStyle.istd);
    }
    CorrectFontValues(font);
    mHidden = font.fontStyle & kFontHidden;
    mDeleted = font.fontStyle & kFontDeleted;
    mCapitals = font.fontStyle & kFontCapitals;
}

// The character run whose text holds a stream position; none before the first.
const CharacterRun* Decoder::RunHolding(uint64_t position) const
{
    // Finds the first run that begins after the position and steps back one. With runs starting at
    // 0, 40 and 90, positions 40 and 55 both give the run at 40.
    const auto after = std::upper_bound(mRunPositions.begin(), mRunPositions.end(), position,
                                        [](uint64_t p, const auto& run) { return p < run.first; });
    if (after == mRunPositions.begin())
        return nullptr;
    return &mDoc.Properties().CharacterRuns()[std::prev(after)->second];
}

// Takes the next number of the paragraph's list, changing the counters, so StartLine may call it
// only once per paragraph.
unsigned Decoder::ListValue(const StyleInfo& style)
{
    if (mListSequence == 0)
        return 0;
    if (mDoc.Version() <= 7) {
        // Up to version 7 there is one counter. It goes on within a list, and also into the next
        // list if the level's type is 3: after a list that ended at 3, such a paragraph gets 4,
        // another kind its start value.
        if (mListSequence == mLastSequence || (mListSequence == mLastSequence + 1 && NumType(style.numberLevel) == 3)) {
            if (!style.numPause)
                mLastValue++;
        } else {
            mLastValue = style.startAt;
        }
        mLastSequence = mListSequence;
        return mLastValue;
    }
    const uint16_t override = style.listIndex;
    const uint8_t level = style.listLevel;
    // The list index counts from 1, so 0 means no list and the size itself is still valid. Levels
    // run from 0 to 8.
    if (override == 0 || override > mDoc.Properties().lists.Overrides().size() || level > 8)
        return 0;
    // The first use of a level gives its start value and each later one adds 1.
    auto [it, created] = mCounters.try_emplace({override, level}, style.startAt);
    if (!created)
        it->second++;
    const unsigned value = it->second;
    // Deeper counters are removed so that they start afresh: with start values of 1, the second
    // item of level 0 makes the next item of level 1 number 1 again.
    if (!style.noRestart) {
        for (auto deeper = mCounters.begin(); deeper != mCounters.end();) {
            if (deeper->first.first == override && deeper->first.second > level)
                deeper = mCounters.erase(deeper);
            else
                ++deeper;
        }
    }
    return value;
}

void Decoder::StartLine()
{
    // A numbered paragraph takes its value, and so moves its list on, also
    // when its indent leaves no room for the number; once, however often its
    // lines start.
    if (mNeedsNumber && !mNumberTaken) {
        mNumberValue = ListValue(mStyle);
        mNumberTaken = true;
    }
    const unsigned value = mNumberValue;
    if (!mNeedsNumber) {
        // With a left indent of 36,000 and a first-line indent of -18,000, the first line starts
        // at 18,000 and later ones at 36,000. A negative sum becomes 0.
        mLeftIndentation = std::max(0L, mLeftIndent + (mFirstLine ? mFirstLineIndent : 0));
    } else if (mLeftIndent > 0) {
        std::string number = NumberText(value, mStyle.numberFormat);
        number += mStyle.listCharText.substr(0, kListCharBytes);
        number += ' ';
        // The number hangs to the left of the indent, so that the text after it starts at
        // mLeftIndent. A number wider than the indent starts at 0.
        mLeftIndentation = std::max(0L, mLeftIndent - TextWidth(number, mContext.utf8Output));
        StoreText(number);
    } else {
        mLeftIndentation = 0;
    }
    mWriter.SetLeftIndentation(mLeftIndentation);
    mFirstLine = false;
}

// Applies everything pending and then the character itself. The order matters: row and page breaks
// first close the old line, then the style is taken, then the font built on it, then the line
// start, which needs the new indents.
void Decoder::Place(uint32_t code, const TextChar& c)
{
    if (code == kParagraphEnd) {
        // Prepares the style that follows this one, used if the next paragraph has no run of its
        // own. Without a named follower it is style 0.
        mDoc.Properties().sheet.FillStyle(mStyle.istdNext == kNoStyle ? 0 : mStyle.istdNext, mNextStyle);
        if (mDoc.Version() == 8)
            ApplyListDefinition(mNextStyle, mDoc.Properties().lists);
        CorrectStyleValues(mNextStyle, mContext.utf8Output, static_cast<char>(mContext.bullet));
        mNextStylePending = true;
        mNextFontPending = true;
    } else if (code == kUnknownNoteMark && mPart == kListEndnotes) {
        code = kEndnoteMark;
    } else if (code == kUnknownNoteMark && mPart == kListFootnotes) {
        code = kFootnoteMark;
    }

    if (mRowStarts) {
        // Text before the row goes out first, or it would become part of the first cell.
        FlushLine();
        mInRow = true;
        mRowStarts = false;
    } else if (mPreviousInRow && !mInRow && !IsBreak(code)) {
        mWriter.WriteLine(mLine, mLineWidth, mAlignment);
        NewLine();
        // Leaves 20 * 600 = 12,000 millipoints, or 12 points, below the table.
        mWriter.EndOfParagraph(kDefaultFontSize * 600);
    }

    // Done before the style is taken, because heading numbers depend on the section.
    if (code == kPageBreak || code == kColumnBreak)
        mSection = mDoc.Properties().GetSection(mSection, static_cast<uint32_t>(c.position));
    if ((code == kPageBreak || code == kColumnBreak) && !mInRow) {
        FlushLine();
        mWriter.EndOfParagraph(mSpaceAfter);
    }

    // Worked out before mRunChanges is cleared. A paragraph end does not take the pending style
    // font, since it has just been requested for the next paragraph.
    const bool fontChanges = mRunChanges || (mNextFontPending && code != kParagraphEnd);
    if (mRunChanges) {
        mRun = mRunStarts;
        mRunStarts = nullptr;
        mRunChanges = false;
    }

    if (mStyleStarts || (mNextStylePending && code != kParagraphEnd)) {
        // A style found in the document goes before the one derived from the previous paragraph.
        const StyleInfo& style = mStyleStarts ? (*mRuns)[mStyleCursor] : mNextStyle;
        if (!mInRow && mSection)
            StoreText(mHeadings.Next(style, *mSection));
        TakeStyle(style);
        if (mStyleStarts)
            mStyleCursor++;
        mStyleStarts = false;
        mNextStylePending = false;
        mFirstLine = true;
    }
    if (fontChanges) {
        TakeFont();
        mNextFontPending = false;
    }

    if (mParagraphPending)
        mWriter.StartOfParagraph(mSpaceBefore);

    // Zero width marks the start of a line. Rows are left out because their layout comes from the
    // row's own data.
    if (mWidth == 0 && !mInRow)
        StartLine();

    mParagraphPending = false;
    switch (code) {
    case kPicture:
        StoreText("[pic]");
        break;
    case kCellMark:
        if (mInRow)
            mLine += '\7';
        else
            StoreText(" |");
        break;
    case kTab:
        if (mInRow) {
            // A tab in a cell is a single space.
            StoreText(" ");
        } else if (mLineWidth != kNoLineLimit) {
            const long limit = mLineWidth + mRightIndent;
            // The next multiple of the tab width: at 40,000 with tabs of 36,000 the target is
            // 72,000. At least one space is written, even at the line's limit.
            const long target = ((mWidth + mLeftIndentation) / mTabWidth + 1) * mTabWidth;
            do {
                StoreText(" ");
            } while (mWidth + mLeftIndentation < target && mWidth + mLeftIndentation < limit);
        } else {
            // Without a line limit nothing is laid out in columns, so the tab itself is kept.
            mLine += '\t';
        }
        break;
    case kLineBreak:
        if (mInRow)
            mLine += '\n';
        else
            FlushOrEmptyLine();
        break;
    case kPageBreak:
    case kColumnBreak:
        break;
    case kParagraphEnd:
        if (mInRow) {
            mLine += '\n';
        } else {
            FlushOrEmptyLine();
            mWriter.EndOfParagraph(mSpaceAfter);
            mParagraphPending = true;
        }
        break;
    case kFootnoteMark:
        mFootnotes++;
        if (mPart == kListMainText)
            mFootnoteNumbered = true;
        StoreText("[" + std::to_string(mFootnotes) + "]");
        break;
    case kEndnoteMark:
        mEndnotes++;
        if (mPart != kListEndnotes)
            mEndnoteNumbered = true;
        StoreText("[" + RomanNumber(mEndnotes, false) + "]");
        break;
    case kUnknownNoteMark:
        StoreText("[?]");
        break;
    default:
        // Hidden and deleted text is dropped only here, so tabs, note marks and paragraph ends
        // within it still take effect.
        if ((mHidden && mOptions.bSkipHiddenText) || (mDeleted && mOptions.bSkipDeletedText))
            break;
        // Eight-bit output keeps only the low byte, which would turn 0x2026 into 0x26, an
        // ampersand.
        if (code == 0x2026 && !mContext.utf8Output) {
            StoreText("...");
            break;
        }
        Store(mCapitals ? ToUpper(code) : code);
        break;
    }

    if (mPreviousInRow && !mInRow)
        mPreviousInRow = false;
    if (mInRow && (mRowEnds || mRowEndsFast)) {
        if (mRowEnds && mRow) {
            if (!mWriter.WriteTableRow(mLine, *mRow, mOptions.iLineWidth, mOptions.iLineWidth == 0))
                mMessages.Warn("Skipping an unmatched table row");
            // Fetched only when the row's recorded end was reached, which keeps the row cursor in
            // step with the text.
            mRow = mDoc.Properties().NextRow();
        }
        NewLine();
        mRowEnds = false;
        mRowEndsFast = false;
        mRowStarts = false;
        mInRow = false;
        mPreviousInRow = true;
        // Returns before mPreviousInRow is set from mInRow, which is already false and would lose
        // the mark of a row just ended.
        return;
    }
    mPreviousInRow = mInRow;
    if (!mInRow && mLineWidth != kNoLineLimit && mWidth + mLeftIndentation >= mLineWidth + mRightIndent)
        BreakLine();
}

void Decoder::BreakLine()
{
    const size_t at = FindLineBreak(mLine);
    // With no place to break, the whole line goes out as it is, without justification.
    if (at == std::string::npos) {
        mWriter.WriteLine(mLine, mLineWidth, mAlignment);
        NewLine();
        return;
    }
    // A hyphen stays on the first line while a space is dropped: "well-known" parts into "well-"
    // and "known", "two words" into "two" and "words".
    std::string first = mLine.substr(0, mLine[at] == '-' ? at + 1 : at);
    std::string rest = mLine.substr(at + 1);
    mWriter.JustifyLine(first, mLineWidth, mRightIndent, mAlignment);
    mLine = rest;
    mWidth = TextWidth(rest, mContext.utf8Output);
    // The remainder already has width, so Place will not call StartLine for it, and the plain left
    // indent is set here. An empty remainder leaves that to the next character.
    if (mWidth > 0) {
        mLeftIndentation = mLeftIndent;
        mWriter.SetLeftIndentation(mLeftIndentation);
    }
}

}  // namespace

// Collects what TranslateCharacter needs to know about the document and the output. The note
// lookup is left for the caller to add, and the mapping is borrowed from the options, which must
// outlive the context.
TranslationContext MakeTranslationContext(const WordDocument& document, const ReaderOptions& options)
{
    TranslationContext context;
    context.version = document.Version();
    context.codePage = document.TextCodePage();
    // Word 6 and 7 8-bit text is in the code page of the document's language.
    if ((document.Version() == 6 || document.Version() == 7) && !document.IsOldMacFile()) {
        const int page = CodePageOfLanguage(wordbytes::U16(document.Header(), 6));
        // A language that gives no known code page leaves the document's own in place.
        if (page != 0 && IsKnownCodePage(page))
            context.codePage = page;
    }
    context.utf8Output = options.eCharEncoding == kEncodingUTF8;
    if (!context.utf8Output) {
        context.mapping = options.mapping.get();
        context.bullet = BulletCharacter(options.eOutputKind, options.eCharEncoding, context.mapping);
    }
    return context;
}

// Returns false if writing failed. The flush is part of the test, as stdio may report a full disk
// only when its buffer is written out. The stream stays open for the caller.
bool DecodeDocument(WordDocument& document, const ReaderOptions& options, ReaderMessages& messages,
                    std::FILE* output)
{
    Decoder decoder(document, options, messages, output);
    return decoder.Run() && std::fflush(output) == 0 && !std::ferror(output);
}
