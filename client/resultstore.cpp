/*
 * Keeps search result items and the packed data of their documents, and sorts, trims and counts
 * them. PackDataToBuf writes a document's fields into mPackBuffer; a following call that takes the
 * buffer appends those bytes to mData. Items reach their record through a slot shared by every
 * item with the same source and document ID, holding the record's offset or one of two status
 * values. View must read the fields in exactly the order they were packed. Positions given by
 * callers refer to the list GetResultItemList picks, the one left after the active filters.
 */
#include "client/resultstore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "client/categories.h"
#include "client/searchsource.h"
#include "foundation/text/unicodemappingtable.h"
#include "foundation/text/utf16string.h"
#include "foundation/text/utfconverter.h"

// ---- WBStringTable ----

int WBStringTable::GetIndex(const std::string& text)
{
    // A text seen before returns its first index, so equal texts share one number: adding "x",
    // "y", "x" gives 0, 1, 0.
    auto found = mIndexes.find(text);
    if (found != mIndexes.end())
        return found->second;
    // A full table stores nothing more and answers with an index no string has, which GetString
    // turns into an empty text.
    if (mStrings.size() >= static_cast<size_t>(kMaxStrings))
        return kMaxStrings;
    const int index = static_cast<int>(mStrings.size());
    mStrings.push_back(text);
    mIndexes.emplace(text, index);
    return index;
}

const std::string& WBStringTable::GetString(int index) const
{
    // Static, so that the returned reference stays valid after the call.
    static const std::string kEmpty;
    if (index < 0 || static_cast<size_t>(index) >= mStrings.size())
        return kEmpty;
    return mStrings[index];
}

// ---- helpers ----

std::string CutUTF8(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    // Text[end] is the first byte to be dropped. For the bytes 61 C3 A9 and a limit of 2 it is A9,
    // a continuation byte, so end moves back to 1 and only 61 is kept.
    size_t end = limit;
    // Back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

int32_t RankToClient(float rank)
{
    // NaN and negative ranks are sorted out first and large ones capped below, because converting
    // such a value to int32_t would be undefined. A rank of 0.5 becomes 1073741824, and 1.0 is
    // capped at 2147483647.
    if (std::isnan(rank) || rank <= 0)
        return 0;
    const double scaled = static_cast<double>(rank) * 2147483648.0;
    if (scaled >= 2147483647.0)
        return 2147483647;
    return static_cast<int32_t>(scaled);
}

std::string FileNameOfPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For "/a/b/c.txt" the folder part is "/a/b" and the result "b". "/c.txt" and "a/c.txt" both give
// an empty name, since no slash is left in the folder part, while a path without a slash is
// returned whole.
std::string FolderNameOfPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    const std::string folder = path.substr(0, slash);
    const size_t previous = folder.rfind('/');
    return previous == std::string::npos ? std::string() : folder.substr(previous + 1);
}

namespace {

float SaneRank(float rank)
{
    // NaN compares false with everything, which would break the consistent order that the sorts
    // rely on.
    return std::isnan(rank) ? 0.0f : rank;
}

template <class T>
void Put(std::vector<unsigned char>& out, T value)
{
    // Fields lie in the record without padding, so they are copied bytewise rather than through a
    // typed pointer. The byte order is the machine's own.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <class T>
T Get(const unsigned char*& in)
{
    // Moves the pointer past the value, so the types read must follow the types written one for
    // one.
    T value;
    std::memcpy(&value, in, sizeof(T));
    in += sizeof(T);
    return value;
}

// The limit decides the width of the length in front of the text: two bytes above 255, one byte
// otherwise. ViewText must be told the same width, or every later field is read from the wrong
// place.
void PutText(std::vector<unsigned char>& out, const std::string& text, size_t limit)
{
    const std::string cut = CutUTF8(text, limit);
    if (limit > 255)
        Put<uint16_t>(out, static_cast<uint16_t>(cut.size()));
    else
        Put<uint8_t>(out, static_cast<uint8_t>(cut.size()));
    out.insert(out.end(), cut.begin(), cut.end());
}

std::string_view ViewText(const unsigned char*& in, bool wide)
{
    const size_t length = wide ? Get<uint16_t>(in) : Get<uint8_t>(in);
    // Points into the record without copying, so the view is valid only until mData moves, which
    // AppendRecord can cause.
    std::string_view text(reinterpret_cast<const char*>(in), length);
    in += length;
    return text;
}

// The folded UTF-16 form of a name, for the two name orders.
ustring FoldedName(std::string_view name)
{
    ustring wide, folded;
    CUTFConverter::ConvertUTF8toUTF16(name.data(), static_cast<int>(name.size()), wide);
    CUnicodeMappingTable::GetDefaultTable()->MapText(wide, folded);
    return folded;
}

// Compares code units, not by any language's rules. If one name is the start of the other, the
// shorter comes first.
int CompareFolded(const ustring& a, const ustring& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool OrderByDoc(const WBItemStore::Item& a, const WBItemStore::Item& b)
{
    // Comparing unrelated pointers with < has no guaranteed order, but std::less has. The order of
    // sources is by address: stable while they live, but without meaning for the user.
    if (a.source != b.source)
        return std::less<const SearchSource*>()(a.source, b.source);
    return a.documentID < b.documentID;
}

bool OrderByRank(const WBItemStore::Item& a, const WBItemStore::Item& b)
{
    // Lowest rank first; callers wanting the best first ask Sort for the reverse.
    const float x = SaneRank(a.rank), y = SaneRank(b.rank);
    if (x != y)
        return x < y;
    return OrderByDoc(a, b);
}

bool OrderBySource(const WBItemStore::Item& a, const WBItemStore::Item& b)
{
    // The reference keeps the temporary alive to the end of the function. An item without a source
    // sorts under an empty name, and sources of the same name are kept apart by OrderByDoc.
    const std::string& nameA = a.source ? a.source->GetName() : std::string();
    const std::string& nameB = b.source ? b.source->GetName() : std::string();
    const int order = nameA.compare(nameB);
    if (order != 0)
        return order < 0;
    return OrderByDoc(a, b);
}

// One item's key for the orders by document data.
struct DataKey {
    // Only the members that the chosen order compares are filled; date, size, type and label share
    // this number.
    int64_t number = 0;
    // Views into the records and string tables, so neither may change while keys exist.
    std::string_view text[5];
    uint16_t index[4] = {};  // location: equal table indexes are equal texts
    ustring folded;
};

template <class T>
int ThreeWay(const T& a, const T& b)
{
    return a < b ? -1 : b < a ? 1 : 0;
}

// Like FileNameOfPath, but without a copy, since a sort does this for each item; FolderNameView
// matches FolderNameOfPath in the same way.
std::string_view FileNameView(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FolderNameView(std::string_view path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return path;
    const std::string_view folder = path.substr(0, slash);
    const size_t previous = folder.rfind('/');
    return previous == std::string_view::npos ? std::string_view() : folder.substr(previous + 1);
}

}  // namespace

// ---- WBItemStore ----

WBItemStore::WBItemStore(Search* search, bool multiIndex, bool allowLanguage,
                         const std::vector<std::string>& rootOrder, const std::string& desktopFolder)
    : mSearch(search), mDesktopFolder(desktopFolder)
{
    // Any order is true of an empty list; AddItem gives the mark up as soon as it may no longer
    // hold.
    mAllItems.sortBy = kSortRank;
    mAllItems.reverse = true;
    MakeRootCategories(multiIndex, allowLanguage, rootOrder);
}

WBItemStore::~WBItemStore()
{
    // The source category added later is in mRoots as well, so this loop covers it.
    for (WBItemRootCategory* root : mRoots)
        delete root;
}

void WBItemStore::AddItemWithDataStatus(SearchSource* source, const WBQueryDelegate::RankedDoc& doc, int status)
{
    // Without bytes even kStatusPresent is stored as kDataNone.
    AddItem(source, doc, nullptr, 0, status);
}

void WBItemStore::PackDataToBuf(const DocData& data)
{
    // Reused for each document, so its memory is kept. The content stays until the next call, and
    // whatever takes the buffer uses the document packed last.
    std::vector<unsigned char>& out = mPackBuffer;
    out.clear();
    Put<int64_t>(out, data.dateModified);
    // Sizes up to 2147483647 are stored exactly. Larger ones are divided by kLargeSizeUnit,
    // rounding down, and marked by the top bit; negative ones become 0.
    uint32_t size;
    if (data.size < 0)
        size = 0;
    else if (data.size <= 0x7FFFFFFF)
        size = static_cast<uint32_t>(data.size);
    else
        size = static_cast<uint32_t>(std::min<int64_t>(data.size / kLargeSizeUnit, 0x7FFFFFFF)) | 0x80000000u;
    Put<uint32_t>(out, size);
    PutText(out, data.path, kMaxTextLength);
    PutText(out, data.title, kMaxTextLength);
    PutText(out, data.displayName, kMaxTextLength);
    PutText(out, data.author, kMaxTextLength);
    // Only the table index goes into the record, so a text shared by many documents is stored
    // once.
    Put<uint16_t>(out, static_cast<uint16_t>(mHosts.GetIndex(data.host)));
    Put<uint16_t>(out, static_cast<uint16_t>(mAccounts.GetIndex(data.account)));
    Put<uint16_t>(out, static_cast<uint16_t>(mLocationTypes.GetIndex(data.locationType)));
    Put<uint16_t>(out, static_cast<uint16_t>(mDatabases.GetIndex(data.database)));
    Put<uint16_t>(out, data.itemType);
    // Bit 0 is visibility and bits 1 to 3 hold the label: visible with label 5 gives 1 + 10 = 11.
    Put<uint8_t>(out, static_cast<uint8_t>((data.visible ? 1 : 0) | ((data.label & 7) << 1)));
    PutText(out, data.language, kMaxLanguageLength);
    PutText(out, data.tags, kMaxTextLength);
}

void WBItemStore::AddItemWithDataFromBuf(SearchSource* source, const WBQueryDelegate::RankedDoc& doc)
{
    AddItem(source, doc, mPackBuffer.data(), mPackBuffer.size(), kStatusPresent);
}

// Returns the new record's offset, or kDataNone once the data would reach the status values; the
// item then simply counts as having no data. Earlier offsets stay valid when mData moves, but
// pointers to records do not.
uint32_t WBItemStore::AppendRecord(const unsigned char* data, size_t length)
{
    // Offsets are 32-bit and below the two status values.
    if (mData.size() + length >= kDataRequested)
        return kDataNone;
    const uint32_t offset = static_cast<uint32_t>(mData.size());
    // Grows by at least half, so that adding many records does not copy everything each time. With
    // size 990, capacity 1000 and a record of 50 bytes, 1500 bytes are reserved.
    if (mData.capacity() < mData.size() + length)
        mData.reserve(std::max(mData.size() + length, mData.capacity() + mData.capacity() / 2));
    mData.insert(mData.end(), data, data + length);
    return offset;
}

void WBItemStore::AddItem(SearchSource* source, const WBQueryDelegate::RankedDoc& doc, const unsigned char* data,
                          size_t length, int status)
{
    // The source category appears only when a second source delivers: for items from A, A, B it is
    // made at B. mHasItem is needed because mLastSource says nothing before the first item.
    if (!mSourceRoot && mHasItem && source != mLastSource) {
        mSourceRoot = new WBItemRootCategory(kCategorySource, this);
        mRoots.push_back(mSourceRoot);
    }
    mLastSource = source;
    mHasItem = true;

    Item item;
    item.source = source;
    item.documentID = doc.id;
    item.rank = SaneRank(doc.rank);
    uint32_t value = status == kStatusRequested ? kDataRequested : kDataNone;
    if (status == kStatusPresent && data)
        value = AppendRecord(data, length);
    item.slot = SlotOf(source, doc.id, value);
    if (value < kDataRequested) {
        std::vector<Item>& items = mAllItems.items;
        // The list may keep its order mark only if the new last item fits it, as when its rank is
        // above the last one in ascending rank order. Otherwise the mark becomes kSortNone, which
        // makes the next Sort really sort.
        bool keeps = items.empty();
        if (!keeps && !mAllItems.reverse && mAllItems.sortBy == kSortRank)
            keeps = item.rank > items.back().rank;
        if (!keeps && !mAllItems.reverse && mAllItems.sortBy == kSortDocument)
            keeps = OrderByDoc(items.back(), item);
        if (!keeps)
            mAllItems.sortBy = kSortNone;
    } else {
        mAllItems.sortBy = kSortNone;
    }
    mAllItems.items.push_back(item);
    mDirty = true;
}

// Returns the place of the document's entry, or the free place where it belongs. An entry is the
// slot number plus one, so that 0 can mean free. The index must not be empty, and the search ends
// only because free places always remain.
size_t WBItemStore::FindSlotEntry(const SearchSource* source, int32_t documentID) const
{
    const size_t mask = mSlotIndex.size() - 1;
    // The ID goes through uint32_t so that a negative one does not set all the upper bits.
    // Multiplying carries differences upwards, so the place is taken from the upper half of the
    // product.
    uint64_t hash = reinterpret_cast<uintptr_t>(source) ^ (static_cast<uint64_t>(static_cast<uint32_t>(documentID)) << 20);
    hash *= 0x9E3779B97F4A7C15ull;
    for (size_t at = static_cast<size_t>(hash >> 32) & mask;; at = (at + 1) & mask) {
        // A place taken by another document sends the search to the next one, wrapping round at
        // the end. The mask works because the size is a power of two, 1024 doubled as needed.
        const uint32_t entry = mSlotIndex[at];
        if (entry == 0)
            return at;
        const DocumentKey& key = mSlotKeys[entry - 1];
        if (key.source == source && key.documentID == documentID)
            return at;
    }
}

uint32_t WBItemStore::SlotOf(const SearchSource* source, int32_t documentID, uint32_t value)
{
    // With 1024 places the 512th document still fits; the 513th needs 1026 and doubles the index.
    if (mSlotIndex.size() < 2 * (mSlots.size() + 1)) {
        // Kept at most half full.
        mSlotIndex.assign(std::max<size_t>(1024, 2 * mSlotIndex.size()), 0);
        // The mask has changed, so every known document is entered again at its new place; slot
        // numbers stay as they are.
        for (size_t slot = 0; slot < mSlotKeys.size(); ++slot)
            mSlotIndex[FindSlotEntry(mSlotKeys[slot].source, mSlotKeys[slot].documentID)] =
                static_cast<uint32_t>(slot + 1);
    }
    const size_t at = FindSlotEntry(source, documentID);
    if (mSlotIndex[at] == 0) {
        // mSlots and mSlotKeys grow together and share their numbering. The new size is the slot
        // plus one, just what the index stores.
        mSlots.push_back(value);
        mSlotKeys.push_back({source, documentID});
        mSlotIndex[at] = static_cast<uint32_t>(mSlots.size());
        return static_cast<uint32_t>(mSlots.size() - 1);
    }
    // A document added again keeps the data it has unless given new data.
    const uint32_t slot = mSlotIndex[at] - 1;
    // A slot without data takes any new value, so a requested document added again with kDataNone
    // is no longer marked as requested.
    if (value < kDataRequested || mSlots[slot] >= kDataRequested)
        mSlots[slot] = value;
    return slot;
}

void WBItemStore::SetItemData(int position, uint32_t value)
{
    SortedItemList& result = GetResultItemList();
    if (position < 0 || static_cast<size_t>(position) >= result.items.size())
        return;
    // Every list's copy of the item shares its document's slot.
    mSlots[result.items[position].slot] = value;
    mDirty = true;
}

void WBItemStore::SetItemDataStatus(int position, int status)
{
    if (status == kStatusPresent)
        return;  // data comes with SetItemDataWithDataFromBuf
    SetItemData(position, status == kStatusRequested ? kDataRequested : kDataNone);
}

// Only documents still waiting go back to having no data; one whose data has arrived meanwhile
// keeps it, and unknown IDs are passed over.
void WBItemStore::ForgetDataRequest(const SearchSource* source, const std::vector<int32_t>& documentIDs)
{
    for (int32_t id : documentIDs) {
        const uint32_t entry = mSlotIndex.empty() ? 0 : mSlotIndex[FindSlotEntry(source, id)];
        if (entry != 0 && mSlots[entry - 1] == kDataRequested) {
            mSlots[entry - 1] = kDataNone;
            mDirty = true;
        }
    }
}

void WBItemStore::SetItemDataWithDataFromBuf(int position)
{
    // The position is checked before the record is appended, so that a wrong one adds no bytes to
    // mData.
    const SortedItemList& result = GetResultItemList();
    if (position < 0 || static_cast<size_t>(position) >= result.items.size())
        return;
    SetItemData(position, AppendRecord(mPackBuffer.data(), mPackBuffer.size()));
}

// Finds the document by its key rather than by position, so it also works while the filters hide
// the item. An unknown document changes nothing.
void WBItemStore::SetDocumentDataFromBuf(const SearchSource* source, int32_t documentID)
{
    const uint32_t entry = mSlotIndex.empty() ? 0 : mSlotIndex[FindSlotEntry(source, documentID)];
    if (entry == 0)
        return;
    mSlots[entry - 1] = AppendRecord(mPackBuffer.data(), mPackBuffer.size());
    mDirty = true;
}

void WBItemStore::GetItemData(int position, int* status, const unsigned char** record) const
{
    // The cast is needed only because GetResultItemList hands out a changeable list; nothing is
    // changed here.
    SortedItemList& result = const_cast<WBItemStore*>(this)->GetResultItemList();
    if (record)
        *record = nullptr;
    if (position < 0 || static_cast<size_t>(position) >= result.items.size()) {
        if (status)
            *status = 0;
        return;
    }
    const Item& item = result.items[position];
    const uint32_t data = DataOf(item);
    if (data < kDataRequested) {
        if (status)
            *status = kStatusPresent;
        // The pointer holds until the next record is appended, since mData may move then.
        if (record)
            *record = Record(item);
    } else if (status) {
        *status = data == kDataRequested ? kStatusRequested : kStatusNone;
    }
}

const unsigned char* WBItemStore::Record(const Item& item) const
{
    const uint32_t data = DataOf(item);
    return data < kDataRequested && data < mData.size() ? mData.data() + data : nullptr;
}

void WBItemStore::View(const unsigned char* record, RecordView& view)
{
    const unsigned char* in = record;
    view.date = Get<int64_t>(in);
    const uint32_t size = Get<uint32_t>(in);
    // With the top bit set, the other 31 bits count units: 0x80000003 reads as 3 times
    // kLargeSizeUnit.
    view.size = (size & 0x80000000u) ? static_cast<int64_t>(size & 0x7FFFFFFFu) * kLargeSizeUnit : size;
    view.path = ViewText(in, true);
    view.title = ViewText(in, true);
    view.displayName = ViewText(in, true);
    view.author = ViewText(in, true);
    view.host = Get<uint16_t>(in);
    view.account = Get<uint16_t>(in);
    view.locationType = Get<uint16_t>(in);
    view.database = Get<uint16_t>(in);
    view.itemType = Get<uint16_t>(in);
    view.flags = Get<uint8_t>(in);
    view.language = ViewText(in, false);
    view.tags = ViewText(in, true);
}

void WBItemStore::UnpackData(const unsigned char* record, DocData& data, bool trimDesktop) const
{
    // Without a record the caller's data stays as it was.
    if (!record)
        return;
    RecordView view;
    View(record, view);
    data.dateModified = view.date;
    data.size = view.size;
    data.path.assign(view.path);
    data.title.assign(view.title);
    data.displayName.assign(view.displayName);
    data.author.assign(view.author);
    data.host = mHosts.GetString(view.host);
    data.account = mAccounts.GetString(view.account);
    data.locationType = mLocationTypes.GetString(view.locationType);
    data.database = mDatabases.GetString(view.database);
    data.itemType = view.itemType;
    data.visible = (view.flags & 1) != 0;
    data.label = view.Label();
    data.language.assign(view.language);
    data.tags.assign(view.tags);
    // Removes the folder except for its last character. With a desktop folder of "/d/", the path
    // "/d/a.txt" loses two characters and becomes "/a.txt".
    if (trimDesktop && data.host == kLocationUserAccount && !mDesktopFolder.empty() &&
        data.path.compare(0, mDesktopFolder.size(), mDesktopFolder) == 0)
        data.path.erase(0, mDesktopFolder.size() - 1);
}

void WBItemStore::SortByData(std::vector<Item>& items, int sortBy)
{
    // Each record is unpacked once, into the key of its place in order;
    // items without data (no key) go last.
    std::vector<DataKey> keys;
    // Entry k of order is the item position that keys[k] belongs to. If item 1 of three has no
    // record, order is 0, 2 and missing is 1.
    std::vector<size_t> order, missing;
    RecordView view;
    for (size_t i = 0; i < items.size(); ++i) {
        const unsigned char* record = Record(items[i]);
        if (!record) {
            missing.push_back(i);
            continue;
        }
        order.push_back(i);
        View(record, view);
        DataKey& key = keys.emplace_back();
        switch (sortBy) {
        case kSortDate: key.number = view.date; break;
        case kSortSize: key.number = view.size; break;
        case kSortType: key.number = view.itemType; break;
        case kSortLabel: key.number = view.Label(); break;
        case kSortLanguage: key.text[0] = view.language; break;
        case kSortAuthor: key.text[0] = view.author; break;
        // Converting and folding a name is costly, so it is done once per item here instead of in
        // each comparison.
        case kSortFileName: key.folded = FoldedName(FileNameView(view.path)); break;
        case kSortFolderName: key.folded = FoldedName(FolderNameView(view.path)); break;
        case kSortLocation:
            // The views stay valid because sorting adds nothing to the string tables.
            key.text[0] = mHosts.GetString(view.host);
            key.text[1] = mAccounts.GetString(view.account);
            key.text[2] = mLocationTypes.GetString(view.locationType);
            key.text[3] = mDatabases.GetString(view.database);
            key.text[4] = view.path;
            key.index[0] = view.host;
            key.index[1] = view.account;
            key.index[2] = view.locationType;
            key.index[3] = view.database;
            break;
        default: break;
        }
    }
    auto compare = [&](size_t a, size_t b) -> int {
        const DataKey& x = keys[a];
        const DataKey& y = keys[b];
        switch (sortBy) {
        case kSortFileName:
        case kSortFolderName: return CompareFolded(x.folded, y.folded);
        case kSortLanguage:
        case kSortAuthor: return x.text[0].compare(y.text[0]);
        case kSortLocation:
            // Host, account, location type and database decide in turn, then the path. Equal
            // indexes skip the text comparison, which is the common case within one place.
            for (int i = 0; i < 4; ++i)
                if (x.index[i] != y.index[i]) {
                    // Different indexes can still give equal texts: one returned by a full table
                    // reads as empty, just like a stored empty text. The next part then decides.
                    const int order = x.text[i].compare(y.text[i]);
                    if (order != 0)
                        return order;
                }
            return x.text[4].compare(y.text[4]);
        default: return ThreeWay(x.number, y.number);
        }
    };
    // Equal keys fall back on the document order, so that every sort gives
    // one order whatever the order before it. Sorted are key numbers.
    auto total = [&](size_t a, size_t b) {
        const int result = compare(a, b);
        if (result != 0)
            return result < 0;
        return OrderByDoc(items[order[a]], items[order[b]]);
    };
    // Moving numbers is cheaper than moving keys with their strings, and each number still leads
    // to its item through order.
    std::vector<size_t> sortedKeys(order.size());
    for (size_t k = 0; k < sortedKeys.size(); ++k)
        sortedKeys[k] = k;
    std::sort(sortedKeys.begin(), sortedKeys.end(), total);
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (size_t k : sortedKeys)
        sorted.push_back(items[order[k]]);
    std::sort(missing.begin(), missing.end(), [&](size_t a, size_t b) { return OrderByDoc(items[a], items[b]); });
    for (size_t i : missing)
        sorted.push_back(items[i]);
    items.swap(sorted);
}

void WBItemStore::Sort(SortedItemList& list, int sortBy, bool reverse)
{
    // A list already in this order is left alone. The mark kSortNone means the order is unknown,
    // so asking for it always sorts, by document.
    if (list.sortBy == sortBy && list.reverse == reverse && sortBy != kSortNone)
        return;
    std::vector<Item>& items = list.items;
    switch (sortBy) {
    case kSortNone:
    case kSortDocument: std::stable_sort(items.begin(), items.end(), OrderByDoc); break;
    case kSortRank: std::stable_sort(items.begin(), items.end(), OrderByRank); break;
    case kSortSource: std::stable_sort(items.begin(), items.end(), OrderBySource); break;
    default: SortByData(items, sortBy); break;
    }
    if (reverse) {
        // Items without data stay last whatever the direction.
        auto end = items.end();
        if (sortBy != kSortNone && sortBy != kSortDocument && sortBy != kSortRank && sortBy != kSortSource)
            end = std::find_if(items.begin(), items.end(), [this](const Item& item) { return !HasData(item); });
        // Dates 1, 2, 3 and an item without data become 3, 2, 1 and then that item. The four
        // orders that need no record turn the whole list round.
        std::reverse(items.begin(), end);
    }
    list.sortBy = sortBy;
    list.reverse = reverse;
}

void WBItemStore::RemoveLowRanks(int limit)
{
    if (limit <= 0 || static_cast<size_t>(limit) >= mAllItems.items.size())
        return;
    // Best ranks first, so that shortening the list drops the lowest. A limit of zero or less, or
    // one the list does not exceed, removes nothing.
    Sort(mAllItems, kSortRank, true);
    // Kept so that CountItems still includes them: of 1000 items limited to 800, 200 are added
    // here.
    mRemovedCount += static_cast<uint32_t>(mAllItems.items.size() - limit);
    mAllItems.items.resize(limit);
    mDirty = true;
}

void WBItemStore::CountItems(int* shown, int* notShown) const
{
    const int result = static_cast<int>(const_cast<WBItemStore*>(this)->GetResultItemList().items.size());
    if (shown)
        *shown = result;
    // Counts both filtered and removed items: with 800 kept, 200 removed and 50 shown, 950 are not
    // shown.
    if (notShown)
        *notShown = static_cast<int>(mAllItems.items.size() + mRemovedCount) - result;
}

int WBItemStore::SearchDate(SortedItemList& list, int64_t date, int first, int last)
{
    // The binary search below needs ascending dates, so the list itself is reordered.
    Sort(list, kSortDate, false);
    first = std::max(0, first);
    last = std::min<int>(last, static_cast<int>(list.items.size()));
    if (first >= last)
        return std::max(first, std::min<int>(last, static_cast<int>(list.items.size())));
    auto dateOf = [&](const Item& item) {
        const unsigned char* record = Record(item);
        // Items without data were sorted last, so they must count as the latest date to keep the
        // range in order.
        if (!record)
            return std::numeric_limits<int64_t>::max();
        int64_t value;
        // The date is the first field of a record, so it is read without unpacking the rest;
        // PackDataToBuf must keep it first.
        std::memcpy(&value, record, sizeof value);
        return value;
    };
    auto begin = list.items.begin() + first, end = list.items.begin() + last;
    // Finds the first item later than the date. For dates 10, 20, 20, 30 and a search for 20, the
    // result is 3, just after the equal ones.
    auto found = std::upper_bound(begin, end, date, [&](int64_t d, const Item& item) { return d < dateOf(item); });
    return static_cast<int>(found - list.items.begin());
}

WBItemStore::SortedItemList& WBItemStore::GetResultItemList()
{
    SortedItemList* result = &mAllItems;
    // The first category without a filter ends the walk, so the result is the list of the last one
    // in the unbroken run from the start, or all items if the first has none.
    for (WBItemRootCategory* root : mRoots) {
        if (root->mFiltering.empty())
            break;
        result = &root->mFilteredList;
    }
    return *result;
}
