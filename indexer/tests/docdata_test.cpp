/*
 * Checks how DocDataFormat packs a document's fields into a record, reads them back in each layout
 * version, and turns records into XML results. The usual path is to fill a DocDataFields, pack it
 * with AllocDocData into a DocData, then unpack, swap, compare or print those bytes and check the
 * outcome. Unpacked strings point into the record instead of owning copies, so a record must
 * outlive the fields read from it. Some tests pin exact bytes, while others feed cut or corrupted
 * records through buffers of exactly the record's size.
 */
#include "indexer/docdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/xmltree.h"
#include "indexer/wimbrelprotocol.h"

namespace P = WimbrelProtocol;

namespace {

struct Version {
    unsigned major;
    unsigned minor;
};

// The round trip and swap tests loop over this list. LayoutOfEachVersion keeps its own table of
// expected bytes, so a new layout version needs an entry in both places.
constexpr Version kVersions[] = {{1, 0}, {1, 2}, {2, 0}, {2, 2}, {2, 3}};

// The three dates differ from each other so that a mix-up between them shows, and mVisible is
// false because true is what a reader reports when a version does not store it. The strings are
// literals, so the returned pointers stay valid after the call.
DocDataFields Sample()
{
    DocDataFields fields;
    fields.mPath = "/home/u/Reports/q3.doc";
    fields.mTitle = "Third quarter";
    fields.mAuthor = "Ann";
    fields.mModificationDate = 1700000000;
    fields.mAttributeChangeDate = 1700000100;
    fields.mDocumentDate = 1690000000;
    fields.mFileSize = 123456;
    fields.mItemType = 2;
    fields.mContentsIndexed = true;
    fields.mVisible = false;
    fields.mLanguage = "en";
    fields.mTags = "work‖ↂ‖finance";
    fields.mLabel = 5;
    fields.mDisplayName = "q3";
    return fields;
}

// Uses the string's length, not a terminator, so zero bytes inside the text are kept.
std::vector<char> Bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Gives the value's bytes in the machine's own order, which is the order the records are packed
// in, so the expected layouts hold on either kind of machine.
template <class T>
std::string Raw(T value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Copies the record into a buffer of exactly its size (kept in `exact`, where
// the unpacked strings point), so that a read past its end is caught by the
// address sanitizer.
bool ExtractExact(const DocDataFormat& format, const std::vector<char>& record, DocDataFields& fields,
                  std::unique_ptr<char[]>& exact)
{
    // An empty record still gets one byte, so the call below receives a usable pointer together
    // with size 0. The copy is skipped then, because an empty vector's data() may be null and
    // memcpy must not be given null even for zero bytes.
    exact.reset(new char[record.empty() ? 1 : record.size()]);
    if (!record.empty())
        std::memcpy(exact.get(), record.data(), record.size());
    // The result is held back until the strings are checked, so a failed extraction must also
    // leave each of the six as a non-null, terminated string.
    const bool ok = format.ExtractDocData(exact.get(), static_cast<int>(record.size()), fields);
    // The strings must point into the record (or at a constant).
    for (const char* text : {fields.mPath, fields.mTitle, fields.mAuthor, fields.mLanguage, fields.mTags,
                             fields.mDisplayName}) {
        // memchr searches no further than the record's end, so a string that starts inside the
        // record must also have its zero inside it. A pointer elsewhere passes only if it leads to
        // an empty string.
        if (text >= exact.get() && text < exact.get() + record.size())
            EXPECT_NE(std::memchr(text, 0, static_cast<size_t>(exact.get() + record.size() - text)), nullptr);
        else
            EXPECT_EQ(*text, '\0');
    }
    return ok;
}

}  // namespace

TEST(DocDataTest, EveryVersionReadsBackWhatItStores)
{
    DocDataFields in = Sample();
    // Sample() leaves this flag unset, so it is set here to have a value that differs from what
    // versions before 2.0 give back.
    in.mContentsUnsettled = true;
    for (const Version& v : kVersions) {
        DocDataFormat format(v.major, v.minor);
        DocData record;
        format.AllocDocData(in, record);
        DocDataFields out;
        ASSERT_TRUE(format.ExtractDocData(record, out)) << v.major << "." << v.minor;
        // Each threshold is the version that introduced a group of fields: names in 1.2, type,
        // flags and label in 2.0, the two further dates in 2.2, and visibility, language, tags and
        // display name in 2.3. Below its threshold a field must come back as a fixed default.
        const bool v12 = format.AtLeast(1, 2), v20 = format.AtLeast(2, 0), v22 = format.AtLeast(2, 2),
                   v23 = format.AtLeast(2, 3);
        SCOPED_TRACE(testing::Message() << "version " << v.major << "." << v.minor);
        EXPECT_STREQ(out.mPath, in.mPath);
        EXPECT_STREQ(out.mTitle, v12 ? in.mTitle : "");
        EXPECT_STREQ(out.mAuthor, v12 ? in.mAuthor : "");
        EXPECT_EQ(out.mModificationDate, in.mModificationDate);
        // Before 2.2 a record holds one date, which is then reported for all three. A 2.0 record
        // of Sample() therefore gives 1700000000 here, not 1700000100.
        EXPECT_EQ(out.mAttributeChangeDate, v22 ? in.mAttributeChangeDate : in.mModificationDate);
        EXPECT_EQ(out.mDocumentDate, v22 ? in.mDocumentDate : in.mModificationDate);
        EXPECT_EQ(out.mFileSize, in.mFileSize);
        EXPECT_EQ(out.mItemType, v20 ? in.mItemType : 0u);
        EXPECT_EQ(out.mContentsIndexed, v20 && in.mContentsIndexed);
        EXPECT_EQ(out.mContentsUnsettled, v20 && in.mContentsUnsettled);
        EXPECT_EQ(out.mVisible, v23 ? in.mVisible : true);
        EXPECT_EQ(out.mLabel, v20 ? in.mLabel : 0u);
        EXPECT_STREQ(out.mLanguage, v23 ? in.mLanguage : "");
        EXPECT_STREQ(out.mTags, v23 ? in.mTags : "");
        EXPECT_STREQ(out.mDisplayName, v23 ? in.mDisplayName : "");
    }
}

// Pins the packed bytes themselves. The round trip test would still pass if packing and unpacking
// changed together, but records already on disk would then be misread.
TEST(DocDataTest, LayoutOfEachVersion)
{
    DocDataFields fields;
    fields.mPath = "/p";
    fields.mTitle = "T";
    fields.mAuthor = "A";
    fields.mModificationDate = 0x01020304;
    fields.mAttributeChangeDate = 7;
    fields.mDocumentDate = 8;
    fields.mFileSize = 9;
    fields.mItemType = 0x0A0B;
    fields.mContentsIndexed = true;
    fields.mVisible = true;
    fields.mLabel = 3;
    fields.mLanguage = "fr";
    fields.mTags = "";
    fields.mDisplayName = "D";
    const std::string head = Raw<int32_t>(0x01020304) + Raw<uint32_t>(9);
    // The item type takes two bytes and the flags one. With label 3 the flag byte is 0x01 | 0x02 |
    // 0x0C = 0x0F, the label sitting above the two low bits.
    const std::string typeAndFlags = Raw<uint16_t>(0x0A0B) + std::string(1, char(0x01 | 0x02 | (3 << 2)));
    // The explicit length keeps the terminating zero, at which the constructor taking just a C
    // string would stop.
    const std::string path("/p\0", 3);
    const std::string names("T\0A\0", 4);
    // These dates come after the variable-length names, so they need not be aligned. Here they
    // start at offset 8 + 3 + 3 + 4 = 18, which is why they have to be handled as bytes, not
    // through an int pointer.
    const std::string dates = Raw<int32_t>(7) + Raw<int32_t>(8);
    // Language "fr", empty tags and display name "D", each with its zero. The empty tags still
    // take one byte, as the strings are told apart by position alone. The whole 2.3 record comes
    // to 18 + 8 + 6 = 32 bytes.
    const std::string later("fr\0\0D\0", 6);
    struct Case {
        Version version;
        std::string expected;
    } cases[] = {
        {{1, 0}, head + path},
        {{1, 2}, head + path + names},
        {{2, 0}, head + typeAndFlags + path + names},
        {{2, 2}, head + typeAndFlags + path + names + dates},
        {{2, 3}, head + typeAndFlags + path + names + dates + later},
    };
    for (const Case& c : cases) {
        DocData record;
        DocDataFormat(c.version.major, c.version.minor).AllocDocData(fields, record);
        EXPECT_EQ(record.mData, Bytes(c.expected)) << c.version.major << "." << c.version.minor;
    }
}

// Sizes up to 0x7FFFFFFF are stored as they are. From 2 GiB on, the top bit is set and the other
// bits count whole mebibytes: 5 GiB is 5120 MiB, or 0x1400, stored as 0x80001400. The remainder is
// lost, so 12345 extra bytes do not come back, and a negative size is stored as 0.
TEST(DocDataTest, LargeSizesAreStoredInMebibytes)
{
    struct Case {
        long long size;
        uint32_t stored;
        long long read;
    } cases[] = {
        {0, 0, 0},
        {0x7FFFFFFFLL, 0x7FFFFFFFu, 0x7FFFFFFFLL},
        {0x80000000LL, 0x80000800u, 0x80000000LL},
        {5LL << 30, 0x80001400u, 5LL << 30},
        {(5LL << 30) + 12345, 0x80001400u, 5LL << 30},  // whole MiB only
        {-1, 0, 0},
    };
    DocDataFormat format;
    for (const Case& c : cases) {
        DocDataFields fields;
        fields.mPath = "/f";
        fields.mFileSize = c.size;
        DocData record;
        format.AllocDocData(fields, record);
        uint32_t stored = 0;
        // The size follows the four-byte date, hence offset 4.
        std::memcpy(&stored, record.Data() + 4, 4);
        EXPECT_EQ(stored, c.stored) << c.size;
        DocDataFields out;
        ASSERT_TRUE(format.ExtractDocData(record, out));
        EXPECT_EQ(out.mFileSize, c.read) << c.size;
    }
}

// A display name that repeats the title is replaced by the byte 0x01 and a zero, and reading it
// gives the title again. When both are empty the plain empty string is stored, without the marker.
TEST(DocDataTest, DisplayNameEqualToTheTitleIsStoredAsOneByte)
{
    struct Case {
        const char* title;
        const char* displayName;
        std::string storedTail;  // the display name bytes at the record's end
        const char* read;
    } cases[] = {
        {"Budget", "Budget", std::string("\x01\0", 2), "Budget"},
        {"Budget", "Budget 2", std::string("Budget 2\0", 9), "Budget 2"},
        {"", "", std::string("\0", 1), ""},
        {"", "Name", std::string("Name\0", 5), "Name"},
    };
    DocDataFormat format;
    for (const Case& c : cases) {
        DocDataFields fields;
        fields.mPath = "/b.xls";
        fields.mTitle = c.title;
        fields.mDisplayName = c.displayName;
        DocData record;
        format.AllocDocData(fields, record);
        const std::string bytes(record.Data(), record.mData.size());
        ASSERT_GE(bytes.size(), c.storedTail.size());
        EXPECT_EQ(bytes.substr(bytes.size() - c.storedTail.size()), c.storedTail) << c.displayName;
        DocDataFields out;
        ASSERT_TRUE(format.ExtractDocData(record, out));
        EXPECT_STREQ(out.mDisplayName, c.read);
    }
}

TEST(DocDataTest, AVersion1_0RecordReadsWithThreeEqualDatesAndNoNames)
{
    // Written out by hand instead of packed by AllocDocData, so reading 1.0 records is tested
    // independently of the code that writes them. The length 14 is the 13 characters of the path
    // plus its zero.
    const std::string record = Raw<int32_t>(1234567890) + Raw<uint32_t>(77) + std::string("/old/file.txt\0", 14);
    DocDataFields out;
    std::unique_ptr<char[]> exact;
    ASSERT_TRUE(ExtractExact(DocDataFormat(1, 0), Bytes(record), out, exact));
    EXPECT_STREQ(out.mPath, "/old/file.txt");
    EXPECT_STREQ(out.mTitle, "");
    EXPECT_STREQ(out.mAuthor, "");
    EXPECT_EQ(out.mModificationDate, 1234567890);
    EXPECT_EQ(out.mAttributeChangeDate, 1234567890);
    EXPECT_EQ(out.mDocumentDate, 1234567890);
    EXPECT_EQ(out.mFileSize, 77);
    EXPECT_TRUE(out.mVisible);
    EXPECT_EQ(out.mItemType, 0u);
}

TEST(DocDataTest, AVersion2_3RecordEndingBeforeItsDisplayNameHasNone)
{
    DocDataFormat format;
    DocData record;
    DocDataFields fields = Sample();
    format.AllocDocData(fields, record);
    std::vector<char> cut = record.mData;
    // Removes "q3" and its zero, 3 bytes, so the record ends right after the tags. This relies on
    // the sample's display name differing from its title; otherwise the two-byte marker would be
    // stored and the cut would reach into the tags.
    cut.resize(cut.size() - (std::strlen(fields.mDisplayName) + 1));
    DocDataFields out;
    std::unique_ptr<char[]> exact;
    EXPECT_TRUE(ExtractExact(format, cut, out, exact));
    EXPECT_STREQ(out.mDisplayName, "");
    EXPECT_STREQ(out.mTags, fields.mTags);
}

TEST(DocDataTest, DamagedRecordsAreReportedAndNeverReadPast)
{
    DocDataFormat format;
    DocData good;
    format.AllocDocData(Sample(), good);
    std::vector<std::vector<char>> damaged;
    // Every cut of the record but the full one and the one before the display name.
    for (size_t length = 0; length + std::strlen(Sample().mDisplayName) + 1 < good.mData.size(); ++length)
        damaged.emplace_back(good.mData.begin(), good.mData.begin() + static_cast<std::ptrdiff_t>(length));
    // No zero bytes at all, and strings whose zeros were overwritten.
    damaged.push_back(std::vector<char>(64, 'x'));
    std::vector<char> noZeros = good.mData;
    // The first 11 bytes are the date, size, item type and flags, which may hold zeros without
    // ending a string. Starting after them leaves the fixed part intact and damages what follows.
    for (size_t i = 11; i < noZeros.size(); ++i)
        if (noZeros[i] == 0)
            noZeros[i] = '!';
    damaged.push_back(noZeros);

    for (const std::vector<char>& record : damaged) {
        DocDataFields out;
        std::unique_ptr<char[]> exact;
        EXPECT_FALSE(ExtractExact(format, record, out, exact)) << record.size() << " bytes";
        // The engine swaps such records too; swapping twice gives them back.
        format.SwapDocData(nullptr, exact.get(), static_cast<int>(record.size()));
        // The second swap must find the same integers as the first. It can, since swapping leaves
        // the strings, and so the offsets computed from them, unchanged.
        format.SwapDocData(nullptr, exact.get(), static_cast<int>(record.size()));
        EXPECT_EQ(std::vector<char>(exact.get(), exact.get() + record.size()), record);
        // And compares them without leaving them.
        format.CompareDocData(nullptr, exact.get(), static_cast<int>(record.size()), good.mData.data(), good.Size());
    }
    DocDataFields out;
    // A null pointer with a positive size and a negative size must both be refused before any byte
    // is read.
    EXPECT_FALSE(format.ExtractDocData(nullptr, 20, out));
    EXPECT_FALSE(format.ExtractDocData(good.Data(), -5, out));
}

TEST(DocDataTest, SwapReversesTheIntegersOnly)
{
    for (const Version& v : kVersions) {
        DocDataFormat format(v.major, v.minor);
        DocDataFields fields = Sample();
        DocData record;
        format.AllocDocData(fields, record);
        std::vector<char> swapped = record.mData;
        format.SwapDocData(nullptr, swapped.data(), static_cast<int>(swapped.size()));

        // The swapped record is what a machine of the other byte order packs.
        DocDataFields reversed = fields;
        auto swap32 = [](int value) { return static_cast<int>(__builtin_bswap32(static_cast<uint32_t>(value))); };
        reversed.mModificationDate = swap32(fields.mModificationDate);
        reversed.mAttributeChangeDate = swap32(fields.mAttributeChangeDate);
        reversed.mDocumentDate = swap32(fields.mDocumentDate);
        reversed.mItemType = __builtin_bswap16(static_cast<uint16_t>(fields.mItemType));
        DocData expected;
        format.AllocDocData(reversed, expected);
        // The swapped size is written straight into bytes 4 to 7, because packing it through
        // mFileSize would turn a value of 2 GiB or more into mebibytes.
        uint32_t size = __builtin_bswap32(static_cast<uint32_t>(fields.mFileSize));
        std::memcpy(expected.mData.data() + 4, &size, 4);
        EXPECT_EQ(swapped, expected.mData) << v.major << "." << v.minor;

        format.SwapDocData(nullptr, swapped.data(), static_cast<int>(swapped.size()));
        EXPECT_EQ(swapped, record.mData);
    }
}

// In prefix mode the first path is the prefix sought: a second path that starts with it compares
// equal, while a shorter one such as "/Users/" does not. Outside that mode whole paths are
// compared, so a folder sorts before its contents.
TEST(DocDataTest, RecordsAreOrderedByPath)
{
    DocDataFormat format;
    auto record = [&](const char* path) {
        DocDataFields fields = Sample();
        fields.mPath = path;
        DocData data;
        format.AllocDocData(fields, data);
        return data;
    };
    struct Case {
        const char* a;
        const char* b;
        bool prefix;
        int sign;
    } cases[] = {
        {"/Users/a", "/Users/a", false, 0},
        {"/Users/a", "/Users/b", false, -1},
        {"/Users/a", "/Users/a/b.txt", false, -1},
        {"/Users/a/b.txt", "/Users/a", false, 1},
        {"/Users/\xC3\xA9", "/Users/z", false, 1},  // bytes compare unsigned
        {"/Users/a", "/Users/a/b.txt", true, 0},
        {"/Users/a", "/Users/a", true, 0},
        {"/Users/a", "/Users/", true, 1},
        {"/Users/a", "/Users/b/c", true, -1},
        {"/Users/b", "/Users/a/c", true, 1},
    };
    for (const Case& c : cases) {
        DocData a = record(c.a);
        DocData b = record(c.b);
        // The mode stays set on the format object, so each case sets it anew instead of inheriting
        // the previous one.
        format.SetPrefixMode(c.prefix);
        const int result = format.CompareDocData(nullptr, a.mData.data(), a.Size(), b.mData.data(), b.Size());
        // Reduces the result to -1, 0 or 1, since the sign matters to the order and the magnitude
        // does not.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b << (c.prefix ? " (prefix)" : "");
    }
}

TEST(DocDataTest, ResultDocumentElements)
{
    DocDataFormat format;
    DocData hidden;
    format.AllocDocData(Sample(), hidden);
    DocDataFields plain;
    plain.mPath = "/srv/data/notes.txt";
    plain.mModificationDate = 1700000000;
    plain.mFileSize = 5LL << 30;
    plain.mItemType = 5;
    DocData visible;
    format.AllocDocData(plain, visible);

    Tree parent(mxmlNewElement(MXML_NO_PARENT, P::foundDocuments));
    // The three calls cover a full hidden record, a sparse visible one whose rank of -1 means no
    // rank element, and a missing record that still yields an element with its id and rank.
    format.PrepareResult(3, 0.5f, hidden.Data(), static_cast<unsigned>(hidden.Size()), parent.get(), "/home/u");
    format.PrepareResult(4, -1, visible.Data(), static_cast<unsigned>(visible.Size()), parent.get(), "/home/u");
    format.PrepareResult(5, 1, nullptr, 0, parent.get(), "/home/u");

    std::vector<std::vector<std::string>> names;
    for (mxml_node_t* document = XMLHelper::GetElement(parent.get(), P::document); document;
         document = XMLHelper::GetNextTwinElement(document)) {
        names.emplace_back();
        for (mxml_node_t* child = mxmlGetFirstChild(document); child; child = mxmlGetNextSibling(child))
            names.back().push_back(mxmlGetElement(child));
    }
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], (std::vector<std::string>{P::id, P::rank, P::path, P::title, P::author, P::dateModified,
                                                  P::visible, P::language, P::tags, P::size, P::itemType, P::label,
                                                  P::displayName, P::account}));
    // Empty title, author and display name, label 0 and the default visibility are left out, yet
    // language and tags are written even when empty. There is no account because the path lies
    // outside "/home/u".
    EXPECT_EQ(names[1], (std::vector<std::string>{P::id, P::path, P::dateModified, P::language, P::tags, P::size,
                                                  P::itemType}));
    EXPECT_EQ(names[2], (std::vector<std::string>{P::id, P::rank}));

    mxml_node_t* first = XMLHelper::GetElement(parent.get(), P::document);
    bool isVisible = true;
    EXPECT_TRUE(XMLHelper::GetBool(first, P::visible, isVisible));
    EXPECT_FALSE(isVisible);
    XMLHelper::DateTime date = 0;
    EXPECT_TRUE(XMLHelper::GetDateTime(first, P::dateModified, date));
    EXPECT_EQ(date, 1690000000);  // the document's own date
    std::string account, tags;
    XMLHelper::GetString(first, P::account, account);
    EXPECT_EQ(account, "~");
    XMLHelper::GetString(first, P::tags, tags, true);
    EXPECT_EQ(tags, Sample().mTags);

    mxml_node_t* second = XMLHelper::GetNextTwinElement(first);
    EXPECT_TRUE(XMLHelper::GetDateTime(second, P::dateModified, date));
    // The second record was given no document date, so its modification date is reported instead.
    EXPECT_EQ(date, 1700000000);
    int64_t size = 0;
    EXPECT_TRUE(XMLHelper::GetInt64(second, P::size, size));
    EXPECT_EQ(size, 5LL << 30);
}

// A result list written straight as text is byte for byte the one built as
// a tree and saved: records of every field set (escapes, entities, U+FEFF,
// empty and missing fields, hidden, labelled, large sizes, the home account,
// a display name equal to the title), of older versions, damaged, and none.
TEST(DocDataTest, ResultWrittenAsTextIsTheSavedTree)
{
    DocDataFields odd = Sample();
    // Mixes characters that XML must escape with control characters, and lies under the home
    // folder so that an account is written too.
    odd.mPath = "/home/u/a & <b> \"c\"/\x01tab\there\x7F.txt";
    odd.mTitle = "caf\xC3\xA9 \xEF\xBB\xBF & co";
    odd.mAuthor = "";
    odd.mLanguage = "";
    odd.mTags = "\x1F";
    odd.mDisplayName = "caf\xC3\xA9 \xEF\xBB\xBF & co";
    odd.mDocumentDate = 0;
    // One second before 1969-12-31 in UTC, to exercise dates before the epoch.
    odd.mModificationDate = -86401;
    // Exactly 2 GiB, the smallest size stored in mebibytes.
    odd.mFileSize = 0x7FFFFFFFLL + 1;
    odd.mLabel = 7;
    odd.mVisible = true;
    DocDataFields empty;
    DocDataFields elsewhere = Sample();
    // Begins with the same characters as "/home/u" without lying inside that folder, so both
    // writers must treat the boundary alike.
    elsewhere.mPath = "/home/user2/x";
    struct Item {
        DocDataFields fields;
        Version version;
        float rank;
    };
    const Item items[] = {{Sample(), {2, 3}, 0.5f}, {odd, {2, 3}, 12.25f}, {empty, {2, 3}, -1},
                          {elsewhere, {2, 3}, 0},   {Sample(), {2, 2}, 1}, {odd, {2, 0}, 2},
                          {Sample(), {1, 2}, 3},    {odd, {1, 0}, -1}};
    // The second pass repeats the comparison with an empty home folder.
    for (const char* home : {"/home/u", ""}) {
        Tree parent(mxmlNewElement(MXML_NO_PARENT, P::documentsData));
        XMLHelper::AddInt(parent.get(), P::tag, 7);
        XMLTextWriter writer;
        writer.Open(P::wimbrelQueryResult);
        writer.Open(P::documentsData);
        writer.AddInt(P::tag, 7);
        int id = 0;
        for (const Item& item : items) {
            DocDataFormat format(item.version.major, item.version.minor);
            DocData record;
            format.AllocDocData(item.fields, record);
            for (int cut : {0, 1, 9}) {  // whole, and damaged by a cut end
                // The lower bound of 0 keeps a cut longer than the record from wrapping to a huge
                // unsigned size.
                const unsigned size = static_cast<unsigned>(std::max(record.Size() - cut, 0));
                // The id is advanced here and reused by WriteResult, so this call has to come
                // first for both outputs to carry the same number.
                format.PrepareResult(++id, item.rank, record.Data(), size, parent.get(), home);
                format.WriteResult(id, item.rank, record.Data(), size, writer, home);
            }
            format.PrepareResult(++id, item.rank, nullptr, 0, parent.get(), home);
            format.WriteResult(id, item.rank, nullptr, 0, writer, home);
        }
        mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, P::wimbrelQueryResult);
        // release() hands the list over to root, which frees its children with itself; keeping it
        // in parent as well would free it twice.
        mxmlAdd(root, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, parent.release());
        Tree document(XMLHelper::NewXML(root));
        const std::string saved = Saved(document.get());
        EXPECT_EQ(writer.Finish(), saved);
        // Equal outputs could still share a mistake, so the escaped forms are checked directly.
        // The byte 0x01 appears as 0x7F followed by "01". The literal is split because the hex
        // escape would otherwise swallow those digits.
        EXPECT_NE(saved.find("&amp; &lt;b&gt; &quot;c&quot;/\x7F" "01tab"), std::string::npos);
        EXPECT_NE(saved.find("&#xFEFF;"), std::string::npos);
    }
}

TEST(DocDataTest, ResultListItemsOrderByDocumentID)
{
    // The first number of each item is its document id. Sorting by the second would leave 9 in
    // front, so such a mistake would be noticed.
    std::vector<DocDataItem> items = {{9, 0, 10}, {2, 10, 5}, {5, 15, 7}};
    std::sort(items.begin(), items.end(), OrderDocDataByDocID);
    EXPECT_EQ(items[0].mDocID, 2);
    EXPECT_EQ(items[1].mDocID, 5);
    EXPECT_EQ(items[2].mDocID, 9);
}
