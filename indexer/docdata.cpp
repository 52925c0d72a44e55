/*
 * Packs a document's fields into one contiguous run of bytes, and reads, orders, byte-swaps and
 * prints such records. The version held by DocDataFormat decides which fields exist; AllocDocData,
 * ExtractDocData, SwapDocData and PathOffset each follow the same layout with their own version
 * tests, so a change to the layout must be made in all of them alike. Unpacking goes through
 * RecordReader, and swapping in place through ReverseAt and SkipString, which check each step
 * against the record's size. For a result list, EmitResult unpacks a record and hands its fields
 * to a sink that either builds a tree or writes text.
 */
#include "indexer/docdata.h"

#include <algorithm>
#include <cstring>

#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelprotocol.h"

namespace P = WimbrelProtocol;

namespace {

// The largest size whose top bit is clear, so a size stored exactly can never be taken for one
// stored in MiB.
constexpr long long kLargestExactSize = 0x7FFFFFFFLL;
constexpr size_t kDatesAndSizeLength = 8;  // modification date, size
constexpr size_t kTypeAndFlagsLength = 3;  // item type, flags
constexpr size_t kLaterDatesLength = 8;    // attribute change date, document date

// A large size is rounded down to whole MiB: 3 GiB is 3221225472 bytes, shifted right by 20 gives
// 3072, stored as 0x80000C00. A negative size is stored as 0.
uint32_t PackedSize(long long size)
{
    if (size < 0)
        return 0;
    if (size <= kLargestExactSize)
        return static_cast<uint32_t>(size);
    const auto mebibytes = static_cast<uint32_t>(static_cast<unsigned long long>(size) >> kDocDataLargeSizeShift);
    return kDocDataLargeSizeFlag | (mebibytes & ~kDocDataLargeSizeFlag);
}

long long UnpackedSize(uint32_t stored)
{
    // The count is widened to 64 bits before the shift, as the result does not fit in 32:
    // 0x80000C00 gives 3072, then 3221225472.
    if (stored & kDocDataLargeSizeFlag)
        return static_cast<long long>(stored & ~kDocDataLargeSizeFlag) << kDocDataLargeSizeShift;
    return stored;
}

// Reads a record front to back without ever leaving it.
class RecordReader {
public:
    // A null record counts as empty whatever size comes with it, so every read fails before the
    // pointer is used.
    RecordReader(const char* data, size_t size) : mData(data), mSize(data ? size : 0) {}

    bool AtEnd() const { return mPos >= mSize; }

    template <class T>
    bool Read(T& value)
    {
        // mPos never passes mSize, so this subtraction cannot wrap. A read that does not fit
        // changes neither the value nor the position.
        if (mSize - mPos < sizeof(T))
            return false;
        // Copied rather than cast, since integers lie unaligned: there is no padding, and some
        // follow strings of any length.
        std::memcpy(&value, mData + mPos, sizeof(T));
        mPos += sizeof(T);
        return true;
    }

    // A zero-ended string inside the record.
    bool ReadString(const char*& text)
    {
        if (mPos >= mSize)
            return false;
        const void* end = std::memchr(mData + mPos, 0, mSize - mPos);
        if (!end)
            return false;
        // The text is not copied: it points into the record. The position moves past the zero, at
        // most to the record's end.
        text = mData + mPos;
        mPos = static_cast<size_t>(static_cast<const char*>(end) - mData) + 1;
        return true;
    }

private:
    const char* mData;
    size_t mSize;
    size_t mPos = 0;
};

// Writes without a bounds check; the caller must have sized the buffer for everything it puts
// there.
template <class T>
void Put(std::vector<char>& out, size_t& pos, T value)
{
    std::memcpy(out.data() + pos, &value, sizeof(T));
    pos += sizeof(T);
}

void PutString(std::vector<char>& out, size_t& pos, const char* text, size_t length)
{
    std::memcpy(out.data() + pos, text, length);
    pos += length;
    out[pos++] = '\0';
}

// Reverses `width` bytes at pos when they lie inside the record; false otherwise.
bool ReverseAt(unsigned char* record, size_t size, size_t pos, size_t width)
{
    // The first test keeps the subtraction from wrapping when pos already lies past the end, as it
    // can after a fixed step in SwapDocData.
    if (pos > size || size - pos < width)
        return false;
    std::reverse(record + pos, record + pos + width);
    return true;
}

// Moves pos past the zero-ended string there; false when it has no zero.
bool SkipString(const unsigned char* record, size_t size, size_t& pos)
{
    if (pos >= size)
        return false;
    const void* end = std::memchr(record + pos, 0, size - pos);
    if (!end)
        return false;
    pos = static_cast<size_t>(static_cast<const unsigned char*>(end) - record) + 1;
    return true;
}

// Lets callers of AllocDocData leave a field null: it is stored as an empty string.
const char* NonNull(const char* text) { return text ? text : ""; }

}  // namespace

bool OrderDocDataByDocID(const DocDataItem& a, const DocDataItem& b) { return a.mDocID < b.mDocID; }

DocDataFormat::DocDataFormat(unsigned major, unsigned minor) : mMajor(major), mMinor(minor) {}

void DocDataFormat::SetVersion(unsigned major, unsigned minor)
{
    mMajor = major;
    mMinor = minor;
}

// The minor number counts only when the major numbers are equal, so 2.0 is at least 1.2 although 0
// is less than 2.
bool DocDataFormat::AtLeast(unsigned major, unsigned minor) const
{
    return mMajor > major || (mMajor == major && mMinor >= minor);
}

// Gives 8 before version 2.0 and 11 from then on. The path is the first string, so CompareDocData
// can reach it without unpacking what comes before.
size_t DocDataFormat::PathOffset() const
{
    return kDatesAndSizeLength + (AtLeast(2, 0) ? kTypeAndFlagsLength : 0);
}

// Works in two passes under the same version tests: the first adds up the exact length, the second
// writes the fields in order. A field added to one pass but not the other would overrun the buffer
// or leave stray zeros at its end.
void DocDataFormat::AllocDocData(const DocDataFields& fields, DocData& out) const
{
    const char* path = NonNull(fields.mPath);
    const char* title = NonNull(fields.mTitle);
    const char* author = NonNull(fields.mAuthor);
    const char* language = NonNull(fields.mLanguage);
    const char* tags = NonNull(fields.mTags);
    const char* displayName = NonNull(fields.mDisplayName);
    // An empty display name stays empty even when the title is empty too, so the mark is stored
    // only for a real name.
    if (*displayName && std::strcmp(displayName, title) == 0)
        displayName = kDisplayNameSameAsTitle;

    const size_t pathLength = std::strlen(path);
    const size_t titleLength = std::strlen(title);
    const size_t authorLength = std::strlen(author);
    const size_t languageLength = std::strlen(language);
    const size_t tagsLength = std::strlen(tags);
    const size_t displayNameLength = std::strlen(displayName);

    // Each string costs its length plus one zero. In version 2.3, path "/a", title "T", no author,
    // language "en", no tags and a display name equal to the title take 11 + 3 + 3 + 8 + 6 = 31
    // bytes.
    size_t length = kDatesAndSizeLength + pathLength + 1;
    if (AtLeast(2, 0))
        length += kTypeAndFlagsLength;
    if (AtLeast(1, 2))
        length += titleLength + authorLength + 2;
    if (AtLeast(2, 2))
        length += kLaterDatesLength;
    if (AtLeast(2, 3))
        length += languageLength + tagsLength + displayNameLength + 3;

    out.mData.assign(length, '\0');
    size_t pos = 0;
    Put<int32_t>(out.mData, pos, fields.mModificationDate);
    Put<uint32_t>(out.mData, pos, PackedSize(fields.mFileSize));
    if (AtLeast(2, 0)) {
        Put<uint16_t>(out.mData, pos, static_cast<uint16_t>(fields.mItemType));
        // The label is cut to three bits so that a larger value cannot spill into the unsettled
        // bit above it. Contents indexed, visible and label 5 give 0x01 + 0x02 + 0x14 = 0x17.
        const uint8_t flags = static_cast<uint8_t>((fields.mContentsIndexed ? kDocDataContentsIndexed : 0) |
                                                   (fields.mVisible ? kDocDataVisible : 0) |
                                                   (fields.mContentsUnsettled ? kDocDataContentsUnsettled : 0) |
                                                   ((fields.mLabel & kDocDataLabelMask) << kDocDataLabelShift));
        Put<uint8_t>(out.mData, pos, flags);
    }
    PutString(out.mData, pos, path, pathLength);
    if (AtLeast(1, 2)) {
        PutString(out.mData, pos, title, titleLength);
        PutString(out.mData, pos, author, authorLength);
    }
    if (AtLeast(2, 2)) {
        Put<int32_t>(out.mData, pos, fields.mAttributeChangeDate);
        Put<int32_t>(out.mData, pos, fields.mDocumentDate);
    }
    if (AtLeast(2, 3)) {
        PutString(out.mData, pos, language, languageLength);
        PutString(out.mData, pos, tags, tagsLength);
        PutString(out.mData, pos, displayName, displayNameLength);
    }
}

bool DocDataFormat::ExtractDocData(const char* data, int size, DocDataFields& fields) const
{
    // Cleared first, so that a failure part way leaves absent values and not those of a record
    // read earlier into the same fields.
    fields = DocDataFields();
    RecordReader reader(data, size > 0 ? static_cast<size_t>(size) : 0);

    int32_t modificationDate = 0;
    uint32_t storedSize = 0;
    if (!reader.Read(modificationDate) || !reader.Read(storedSize))
        return false;
    fields.mModificationDate = modificationDate;
    // Both later dates start as the modification date, which stands for versions before 2.2 and
    // for records cut short before them.
    fields.mAttributeChangeDate = modificationDate;
    fields.mDocumentDate = modificationDate;
    fields.mFileSize = UnpackedSize(storedSize);

    if (AtLeast(2, 0)) {
        uint16_t itemType = 0;
        uint8_t flags = 0;
        if (!reader.Read(itemType) || !reader.Read(flags))
            return false;
        fields.mItemType = itemType;
        fields.mContentsIndexed = (flags & kDocDataContentsIndexed) != 0;
        fields.mContentsUnsettled = (flags & kDocDataContentsUnsettled) != 0;
        // Before 2.3 the bit is ignored and the document counts as visible, whatever the record
        // holds.
        if (AtLeast(2, 3))
            fields.mVisible = (flags & kDocDataVisible) != 0;
        fields.mLabel = (flags >> kDocDataLabelShift) & kDocDataLabelMask;
    }
    if (!reader.ReadString(fields.mPath))
        return false;
    if (AtLeast(1, 2) && !(reader.ReadString(fields.mTitle) && reader.ReadString(fields.mAuthor)))
        return false;
    if (AtLeast(2, 2)) {
        int32_t attributeChangeDate = 0;
        int32_t documentDate = 0;
        // Both dates are read before either is set, so a record cut between them keeps the
        // modification date for both.
        if (!reader.Read(attributeChangeDate) || !reader.Read(documentDate))
            return false;
        fields.mAttributeChangeDate = attributeChangeDate;
        fields.mDocumentDate = documentDate;
    }
    if (AtLeast(2, 3)) {
        if (!reader.ReadString(fields.mLanguage) || !reader.ReadString(fields.mTags))
            return false;
        // A record that ends before its display name has none.
        if (!reader.AtEnd() && !reader.ReadString(fields.mDisplayName))
            return false;
        // The mark is replaced only now that the title is known; both fields then point at the
        // same text in the record.
        if (std::strcmp(fields.mDisplayName, kDisplayNameSameAsTitle) == 0)
            fields.mDisplayName = fields.mTitle;
    }
    return true;
}

bool DocDataFormat::ExtractDocData(const DocData& record, DocDataFields& fields) const
{
    return ExtractDocData(record.Data(), record.Size(), fields);
}

int DocDataFormat::CompareDocData(Wimbrel*, void* recordA, int sizeA, void* recordB, int sizeB)
{
    // The path runs to its zero or, in a damaged record, to the record's end.
    auto pathOf = [this](const void* record, int size, size_t& length) -> const unsigned char* {
        const size_t total = record && size > 0 ? static_cast<size_t>(size) : 0;
        const size_t offset = PathOffset();
        // A record too short to hold a path compares as one with an empty path, and so sorts
        // before those that have one.
        if (total <= offset) {
            length = 0;
            return nullptr;
        }
        const unsigned char* path = static_cast<const unsigned char*>(record) + offset;
        const void* end = std::memchr(path, 0, total - offset);
        length = end ? static_cast<size_t>(static_cast<const unsigned char*>(end) - path) : total - offset;
        return path;
    };
    size_t lengthA = 0;
    size_t lengthB = 0;
    const unsigned char* a = pathOf(recordA, sizeA, lengthA);
    const unsigned char* b = pathOf(recordB, sizeB, lengthB);
    const size_t shared = std::min(lengthA, lengthB);
    // The bytes are unsigned, so UTF-8 bytes from 0x80 up sort after ASCII on every platform,
    // whether or not char is signed.
    for (size_t i = 0; i < shared; ++i) {
        if (a[i] != b[i]) {
            if (mPrefixMode)
                return static_cast<int>(a[i]) - static_cast<int>(b[i]);
            return a[i] < b[i] ? -1 : 1;
        }
    }
    // The order of the arguments matters here: "/a" against "/a/b" gives 0, but "/a/b" against
    // "/a" gives 1. Such an order is not symmetric, so it suits lookups and not sorting.
    if (mPrefixMode)
        return lengthA > lengthB ? 1 : 0;
    return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
}

// Reversing bytes undoes itself, so the same walk serves both directions: it finds its way by
// string zeros and fixed widths, never by a swapped value. At the first field that does not fit it
// stops, leaving the earlier ones swapped.
void DocDataFormat::SwapDocData(Wimbrel*, void* record, int size)
{
    if (!record || size <= 0)
        return;
    unsigned char* bytes = static_cast<unsigned char*>(record);
    const size_t total = static_cast<size_t>(size);
    if (!ReverseAt(bytes, total, 0, 4) || !ReverseAt(bytes, total, 4, 4))
        return;
    size_t pos = kDatesAndSizeLength;
    if (AtLeast(2, 0)) {
        if (!ReverseAt(bytes, total, pos, 2))
            return;
        // Steps over three bytes though only two were reversed: the flags are a single byte and
        // have no byte order.
        pos += kTypeAndFlagsLength;
    }
    if (!SkipString(bytes, total, pos))
        return;
    if (AtLeast(1, 2) && !(SkipString(bytes, total, pos) && SkipString(bytes, total, pos)))
        return;
    // These are the last integers in the layout; only strings follow, so the walk can end here.
    if (AtLeast(2, 2) && ReverseAt(bytes, total, pos, 4))
        ReverseAt(bytes, total, pos + 4, 4);
}

namespace {

// Builds the Document element as a tree under a parent.
class TreeSink {
public:
    explicit TreeSink(mxml_node_t* parent) : mParent(parent) {}
    // Must come before any Add call, since those attach to the element made here.
    void Open(const char* name) { mElement = XMLHelper::AddElement(mParent, name); }
    // A tree node needs no closing; the method is there because EmitResult calls it on any sink.
    void Close() {}
    void AddString(const char* name, const char* text, bool escape)
    {
        XMLHelper::AddString(mElement, name, std::string(text), escape);
    }
    void AddBool(const char* name, bool value) { XMLHelper::AddBool(mElement, name, value); }
    void AddInt(const char* name, int value) { XMLHelper::AddInt(mElement, name, value); }
    void AddInt64(const char* name, int64_t value) { XMLHelper::AddInt64(mElement, name, value); }
    void AddFloat(const char* name, float value) { XMLHelper::AddFloat(mElement, name, value); }
    void AddDateTime(const char* name, XMLHelper::DateTime value) { XMLHelper::AddDateTime(mElement, name, value); }

private:
    mxml_node_t* mParent;
    mxml_node_t* mElement = nullptr;
};

}  // namespace

// Written once for both sinks, so that the tree and the text get the same elements in the same
// order and under the same conditions.
template <class Sink>
void DocDataFormat::EmitResult(int docID, float rank, const char* record, unsigned size, Sink& out,
                               const std::string& homePath) const
{
    out.Open(P::document);
    out.AddInt(P::id, docID);
    if (rank >= 0)
        out.AddFloat(P::rank, rank);
    if (!record) {
        out.Close();
        return;
    }

    DocDataFields fields;
    // ExtractDocData takes a signed size, and a larger value could turn negative there and read as
    // an empty record.
    const int length = size > static_cast<unsigned>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
    // The answer is not used: a damaged record still yields an element, with the fields read
    // before the damage and absent values for the rest.
    ExtractDocData(record, length, fields);
    out.AddString(P::path, fields.mPath, true);
    if (*fields.mTitle)
        out.AddString(P::title, fields.mTitle, true);
    if (*fields.mAuthor)
        out.AddString(P::author, fields.mAuthor, true);
    const int date = fields.mDocumentDate != 0 ? fields.mDocumentDate : fields.mModificationDate;
    out.AddDateTime(P::dateModified, date);
    if (!fields.mVisible)
        out.AddBool(P::visible, false);
    out.AddString(P::language, fields.mLanguage, true);
    out.AddString(P::tags, fields.mTags, true);
    out.AddInt64(P::size, fields.mFileSize);
    out.AddInt(P::itemType, static_cast<int>(fields.mItemType));
    if (fields.mLabel != 0)
        out.AddInt(P::label, static_cast<int>(fields.mLabel));
    if (*fields.mDisplayName)
        out.AddString(P::displayName, fields.mDisplayName, true);
    // An empty home folder would match every path, as a comparison over zero characters is always
    // equal.
    if (!homePath.empty() && std::strncmp(fields.mPath, homePath.c_str(), homePath.size()) == 0)
        out.AddString(P::account, "~", true);
    out.Close();
}

void DocDataFormat::PrepareResult(int docID, float rank, const char* record, unsigned size, mxml_node_t* parent,
                                  const std::string& homePath) const
{
    TreeSink sink(parent);
    EmitResult(docID, rank, record, size, sink, homePath);
}

void DocDataFormat::WriteResult(int docID, float rank, const char* record, unsigned size, XMLTextWriter& out,
                                const std::string& homePath) const
{
    EmitResult(docID, rank, record, size, out, homePath);
}
