/*
 * Sorts search results into trees of categories and narrows them by the categories picked as
 * filters. The roots form a chain: each takes the items its predecessor lets through, so a filter
 * on one root changes the input of those behind it, and their flags are cleared to force a
 * rebuild. Most subcategories hold only positions into a list that several roots may share, and
 * these mean something only while that list is sorted by the subcategory's own key; code therefore
 * sorts again before using them. CategorizeAndFilter drives it all from front to back: save
 * states, run the rules, restore states, build the filtered lists, then scale the ranks.
 * PrepareResults puts the result back in the requested order at the end.
 */
#include "client/categories.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "client/bookmarks.h"
#include "client/clientclock.h"
#include "client/searchcenter.h"
#include "client/searchsource.h"
#include "foundation/platform/datetimeservices.h"

namespace {

// Indexed by tm_wday, so Sunday must stay first.
const char* const kWeekdayKeys[] = {"!WBNameSunday!",   "!WBNameMonday!", "!WBNameTuesday!", "!WBNameWednesday!",
                                    "!WBNameThursday!", "!WBNameFriday!", "!WBNameSaturday!"};
// Indexed by tm_mon, which counts January as 0.
const char* const kMonthKeys[] = {"!WBNameJanuary!", "!WBNameFebruary!", "!WBNameMarch!",    "!WBNameApril!",
                                  "!WBNameMay!",     "!WBNameJune!",     "!WBNameJuly!",     "!WBNameAugust!",
                                  "!WBNameSeptember!", "!WBNameOctober!", "!WBNameNovember!", "!WBNameDecember!"};
constexpr char kLanguageUnknown[] = "!WBCategoryKind!Language!Unknown!";
constexpr char kAuthorUnknown[] = "!WBCategoryKind!Author!Unknown!";
constexpr char kDateKeyPrefix[] = "!WBCategoryKind!AgeFlat!";
// Host, account, location type and database, from the outside in.
constexpr int kLocationLevels = 4;

}  // namespace

// ---- WBItemCategory ----

WBItemCategory::~WBItemCategory()
{
    DeleteSubcategories();
}

void WBItemCategory::DeleteSubcategories()
{
    // Each subcategory's destructor deletes its own children. The filter list of the root is not
    // touched here, so a caller must clear it as well or it would keep pointers to deleted
    // subcategories.
    for (WBItemSubcategory* sub : mSubcategories)
        delete sub;
    mSubcategories.clear();
}

WBItemSubcategory* WBItemCategory::FindSubcategoryNamed(const std::string& name) const
{
    for (WBItemSubcategory* sub : mSubcategories)
        if (sub->mName == name)
            return sub;
    return nullptr;
}

void WBItemCategory::RemoveEmptySubcategories()
{
    // Walking backwards keeps the indexes still to be visited valid when an element is erased.
    for (size_t i = mSubcategories.size(); i-- > 0;) {
        WBItemSubcategory* sub = mSubcategories[i];
        sub->RemoveEmptySubcategories();
        if (sub->Count() == 0) {
            delete sub;
            mSubcategories.erase(mSubcategories.begin() + static_cast<long>(i));
        }
    }
}

// Folds an only child into its parent, again and again, until there are several children or none.
// A category "A" whose only child "B" holds "C" and "D" becomes "A | B" with "C" and "D" directly
// below it.
void WBItemCategory::MergeUniqueSubcategories()
{
    while (mSubcategories.size() == 1) {
        WBItemSubcategory* child = mSubcategories.front();
        // The child's own children must exist before they can be taken over, and folder levels are
        // built only on demand.
        if (!child->mBuilt)
            WBCategoryRules::CategorizeDeeper(child, false);
        if (mName.empty())
            mName = child->mName;
        else if (!child->mName.empty())
            mName += " | " + child->mName;
        // The merged category stands in for the child from now on. It needs the child's folder
        // path in particular, because CategorizeDeeper looks for the next folder level behind that
        // path.
        if (!IsRoot()) {
            auto* self = static_cast<WBItemSubcategory*>(this);
            self->mExpandable = child->mExpandable;
            self->mBuilt = child->mBuilt;
            if (!child->mFolderPath.empty())
                self->mFolderPath = child->mFolderPath;
        }
        std::vector<WBItemSubcategory*> moved;
        // Emptying the child's list first keeps its destructor from deleting the grandchildren
        // that are taken over here.
        moved.swap(child->mSubcategories);
        for (WBItemSubcategory* grandchild : moved)
            grandchild->mParent = this;
        // This also drops the pointer to the child, which is why the child can be deleted next.
        mSubcategories = moved;
        delete child;
        if (moved.empty())
            break;
    }
    for (WBItemSubcategory* sub : mSubcategories)
        sub->MergeUniqueSubcategories();
}

void WBItemCategory::SortSubcategoriesByRank()
{
    // The sort is stable, so subcategories of equal rank keep the order in which the rule made
    // them.
    std::stable_sort(mSubcategories.begin(), mSubcategories.end(),
                     [](const WBItemSubcategory* a, const WBItemSubcategory* b) { return a->mRank > b->mRank; });
}

// ---- WBItemRootCategory ----

WBItemStore::SortedItemList& WBItemRootCategory::GetItemsBeforeFiltering()
{
    // The first root sees all items, a later one what its predecessor lets through. With no
    // filters set the calls run back to the front and every root gets the same list by reference,
    // so sorting it for one root reorders it for the others too.
    const auto& roots = mStore->RootCategories();
    auto at = std::find(roots.begin(), roots.end(), this);
    if (at == roots.begin() || at == roots.end())
        return mStore->AllItems();
    return (*(at - 1))->GetItemsAfterFiltering();
}

WBItemStore::SortedItemList& WBItemRootCategory::GetItemsAfterFiltering()
{
    if (!mFiltering.empty())
        return mFilteredList;
    return GetItemsBeforeFiltering();
}

// ---- WBItemSubcategory ----

WBItemSubcategory::WBItemSubcategory(const std::string& name, WBItemStore* store, WBItemCategory* parent, int sortBy,
                                     int first, int last, bool expandable)
    : WBItemCategory(name, store), mKind(kRange), mSortBy(sortBy), mParent(parent), mExpandable(expandable)
{
    // The parent owns the new subcategory from here on, so callers do not delete it themselves.
    parent->mSubcategories.push_back(this);
    // A subcategory that gets a child counts as built, which stops CategorizeDeeper from building
    // its folders a second time.
    if (!parent->IsRoot()) {
        auto* above = static_cast<WBItemSubcategory*>(parent);
        above->mExpandable = true;
        above->mBuilt = true;
    }
    // Adds up ranks by position, so the list must already be sorted by sortBy. The parent must be
    // set before this, as the root is found through it.
    SetIndexes(first, last);
}

WBItemSubcategory::WBItemSubcategory(const std::string& name, WBItemStore* store, WBItemCategory* parent,
                                     const WBItemStore::SortedItemList& list)
    : WBItemCategory(name, store), mKind(kList), mList(list), mParent(parent)
{
    parent->mSubcategories.push_back(this);
    if (!parent->IsRoot()) {
        auto* above = static_cast<WBItemSubcategory*>(parent);
        above->mExpandable = true;
        above->mBuilt = true;
    }
}

void WBItemSubcategory::GetHierarchicalName(std::string& name) const
{
    mParent->GetHierarchicalName(name);
    name += "|";
    name += mName;
}

// The range includes first and excludes last; a last below first gives an empty range. The rank is
// the sum over the positions as the list stands at this moment, so call this only while the list
// is in the order the range was measured in.
void WBItemSubcategory::SetIndexes(int first, int last)
{
    mKind = kRange;
    mFirst = first;
    mLast = std::max(first, last);
    const auto& items = GetRoot()->GetItemsBeforeFiltering().items;
    float sum = 0;
    for (int i = std::max(0, mFirst); i < mLast && static_cast<size_t>(i) < items.size(); ++i)
        sum += items[i].rank;
    mRank = sum;
}

std::vector<WBItemStore::Item> WBItemSubcategory::Items()
{
    if (mKind == kList)
        return mList.items;
    WBItemStore::SortedItemList& list = GetRoot()->GetItemsBeforeFiltering();
    // Another root or the display may have put the shared list in a different order since the
    // range was made.
    mStore->Sort(list, mSortBy, false);
    // The range may reach past the end of a list that has become shorter.
    const int last = std::min<int>(mLast, static_cast<int>(list.items.size()));
    if (mFirst >= last)
        return {};
    return std::vector<WBItemStore::Item>(list.items.begin() + mFirst, list.items.begin() + last);
}

// ---- paths ----

std::string ConvertPathToPosix(const std::string& path)
{
    // A path that starts with a slash is taken as it is. In others the two separators change
    // places, so C:\docs\a.txt becomes /C:/docs/a.txt, and a slash inside a name turns into a
    // backslash and cannot be mistaken for a folder border.
    if (!path.empty() && path[0] == '/')
        return path;
    std::string posix = "/";
    for (char c : path)
        posix += c == '\\' ? '/' : c == '/' ? '\\' : c;
    return posix;
}

// Returns the folder one level below prefix, without slashes. For /C:/docs/a.txt the prefix /C:
// gives docs, while /C:/docs gives an empty string, because no slash follows and the file lies
// directly in that folder.
std::string GetFolderNameAfterPrefix(const std::string& path, const std::string& prefix)
{
    if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    const size_t start = prefix.size() + 1;
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos)
        return std::string();
    return path.substr(start, slash - start);
}

// ---- rules ----

void WBCategoryRules::Categorize(WBItemStore& store, WBItemRootCategory* root)
{
    // The old subcategories are deleted here, so the filter list that points to them has to be
    // cleared with them.
    root->DeleteSubcategories();
    root->mFiltering.clear();
    root->mFilteredUpToDate = false;
    root->mOrderedByRank = false;
    // The rule's positions hold from here on (the folder rule needs it).
    root->mCategorised = true;
    // While this is set, CategorizeDeeper leaves new ranks undivided; the folder merge in the
    // location rule can call it before the root's rank sum is known.
    store.mInRule = true;
    if (root == store.mDateRoot)
        DateRule(store, root);
    else if (root == store.mLocationRoot)
        LocationRule(store, root);
    else if (root == store.mSourceRoot)
        SourceRule(store, root);
    else if (root == store.mTypeRoot)
        RunRule(store, root, WBItemStore::kSortType);
    else if (root == store.mLanguageRoot)
        RunRule(store, root, WBItemStore::kSortLanguage);
    else if (root == store.mTagRoot)
        TagRule(store, root);
    else if (root == store.mLabelRoot)
        RunRule(store, root, WBItemStore::kSortLabel);
    else if (root == store.mAuthorRoot)
        RunRule(store, root, WBItemStore::kSortAuthor);
    store.mInRule = false;
}

namespace {

std::string RunName(int sortBy, const WBItemStore::RecordView& view)
{
    char buffer[96];
    switch (sortBy) {
    case WBItemStore::kSortType:
        // The type is split into the part above the low byte and the low byte: 0x0203 ends in 2!3!
        // after the prefix.
        std::snprintf(buffer, sizeof buffer, "%s%d!%d!", kCategoryType, view.itemType >> 8, view.itemType & 0xFF);
        return buffer;
    case WBItemStore::kSortLabel:
        std::snprintf(buffer, sizeof buffer, "%s%d!", kCategoryLabel, view.Label());
        return buffer;
    case WBItemStore::kSortLanguage:
        return view.language.empty() ? std::string(kLanguageUnknown) : kCategoryLanguage + std::string(view.language);
    default: return view.author.empty() ? std::string(kAuthorUnknown) : std::string(view.author);
    }
}

bool SameRunValue(int sortBy, const WBItemStore::RecordView& a, const WBItemStore::RecordView& b)
{
    // Has to compare the same field that sortBy sorts on, since equal values count as one run only
    // when they stand next to each other.
    switch (sortBy) {
    case WBItemStore::kSortType: return a.itemType == b.itemType;
    case WBItemStore::kSortLabel: return a.Label() == b.Label();
    case WBItemStore::kSortLanguage: return a.language == b.language;
    default: return a.author == b.author;
    }
}

// A record's path as the categories use it: desktop paths of the user's
// account trimmed.
std::string CategoryPath(const WBItemStore& store, const unsigned char* record)
{
    WBItemStore::RecordView view;
    WBItemStore::View(record, view);
    const std::string& desktop = store.DesktopFolder();
    // The cut keeps the last character of the desktop folder. With the desktop /Users/a/Desktop/
    // the path /Users/a/Desktop/x/y.txt becomes /x/y.txt and still starts with a slash.
    if (!desktop.empty() && store.Host(view.host) == kLocationUserAccount &&
        view.path.substr(0, desktop.size()) == desktop)
        return std::string(view.path.substr(desktop.size() - 1));
    return std::string(view.path);
}

void ExpandAll(WBItemCategory* category)
{
    for (WBItemSubcategory* sub : category->Subcategories())
        sub->SetExpanded(true);
}

}  // namespace

// Makes one subcategory for each run of equal values in the sorted list. For the values A A B, the
// change at index 2 closes the range 0 to 2, and the code after the loop closes 2 to 3.
void WBCategoryRules::RunRule(WBItemStore& store, WBItemRootCategory* root, int sortBy)
{
    WBItemStore::SortedItemList& list = root->GetItemsBeforeFiltering();
    store.Sort(list, sortBy, false);
    WBItemStore::RecordView previous, current;
    int start = 0;
    // Items without data, sorted last, are in no run.
    int n = static_cast<int>(list.items.size());
    for (int i = 0; i < n; ++i) {
        const unsigned char* record = store.Record(list.items[i]);
        if (!record) {
            // Shortening n ends the last run in front of the first item without data.
            n = i;
            break;
        }
        WBItemStore::View(record, current);
        if (i > 0 && !SameRunValue(sortBy, previous, current)) {
            auto* sub = new WBItemSubcategory(RunName(sortBy, previous), &store, root, sortBy, start, i, false);
            // Marked as built so that CategorizeDeeper does not look for folders in it.
            sub->mBuilt = true;
            start = i;
        }
        previous = current;
    }
    // The loop closes a run only when the next value differs, so the last one is still open here.
    // With no usable item there is no run and previous was never filled.
    if (n > 0) {
        auto* sub = new WBItemSubcategory(RunName(sortBy, previous), &store, root, sortBy, start, n, false);
        sub->mBuilt = true;
    }
    ExpandAll(root);
    // Only the subcategories change places, not the items, so the positions they hold stay right.
    root->SortSubcategoriesByRank();
    root->mOrderedByRank = true;
}

void WBCategoryRules::SourceRule(WBItemStore& store, WBItemRootCategory* root)
{
    WBItemStore::SortedItemList& list = root->GetItemsBeforeFiltering();
    store.Sort(list, WBItemStore::kSortSource, false);
    const int n = static_cast<int>(list.items.size());
    int start = 0;
    // The step with i equal to n has no item of its own and serves to close the last run. An empty
    // list never enters the loop.
    for (int i = 1; i <= n; ++i) {
        if (i < n && list.items[i].source == list.items[start].source)
            continue;
        SearchSource* source = list.items[start].source;
        // Items without a source, or whose source has no name, appear under the key for indexed
        // files.
        const std::string name = source && !source->GetName().empty() ? source->GetName() : kIndexedFilesNameKey;
        auto* sub = new WBItemSubcategory(name, &store, root, WBItemStore::kSortSource, start, i, false);
        sub->mBuilt = true;
        start = i;
    }
    ExpandAll(root);
}

void WBCategoryRules::TagRule(WBItemStore& store, WBItemRootCategory* root)
{
    WBItemStore::SortedItemList& list = root->GetItemsBeforeFiltering();
    std::map<std::string, WBItemSubcategory*> tags;
    const std::string separator = kMetadataSeparator;
    WBItemStore::DocData data;
    for (const WBItemStore::Item& item : list.items) {
        const unsigned char* record = store.Record(item);
        if (!record)
            return;
        // Starts from an empty record for each item, so no tags of the previous one are left over.
        data = WBItemStore::DocData();
        store.UnpackData(record, data, true);
        std::set<std::string> seen;
        size_t at = 0;
        // The end of the text counts as a separator. After the last tag, at moves beyond the size
        // and ends the loop, which also holds for an empty text.
        while (at <= data.tags.size()) {
            size_t next = data.tags.find(separator, at);
            if (next == std::string::npos)
                next = data.tags.size();
            const std::string tag = data.tags.substr(at, next - at);
            at = next + separator.size();
            // A tag repeated within one document counts once; otherwise the document would appear
            // twice in that tag's list.
            if (tag.empty() || !seen.insert(tag).second)
                continue;
            WBItemSubcategory*& sub = tags[tag];
            if (!sub) {
                // A document can have several tags and so belong to several subcategories, which
                // ranges of one sorted list could not express. Each tag therefore holds its own
                // list.
                sub = new WBItemSubcategory(tag, &store, root, WBItemStore::SortedItemList());
                sub->mBuilt = true;
            }
            sub->mList.items.push_back(item);
        }
    }
    ExpandAll(root);
    root->SortSubcategoriesByRank();
    root->mOrderedByRank = true;
}

void WBCategoryRules::LocationRule(WBItemStore& store, WBItemRootCategory* root)
{
    // The three hosts are created up front, even when nothing falls under them, which fixes their
    // order. They also give the root more than one child, so the merge at the end cannot fold a
    // host into the root itself.
    for (const char* key : {kLocationUserAccount, kLocationLocalMachine, kLocationNetwork})
        new WBItemSubcategory(key, &store, root, WBItemStore::kSortLocation, 0, 0, false);
    WBItemStore::SortedItemList& list = root->GetItemsBeforeFiltering();
    store.Sort(list, WBItemStore::kSortLocation, false);
    const int n = static_cast<int>(list.items.size());
    WBItemSubcategory* groups[kLocationLevels] = {};
    int starts[kLocationLevels] = {};
    int previous[kLocationLevels] = {};

    // Equal table indexes are equal texts.
    auto open = [&](int level, int position, const int* values) {
        // A change at one level starts new groups at all levels below it too, since those belong
        // to the parent that was just replaced.
        for (int k = level; k < kLocationLevels; ++k) {
            WBItemCategory* parent = k == 0 ? static_cast<WBItemCategory*>(root) : groups[k - 1];
            const std::string& name = k == 0   ? store.Host(values[0])
                                      : k == 1 ? store.Account(values[1])
                                      : k == 2 ? store.LocationType(values[2])
                                               : store.Database(values[3]);
            // Only hosts are looked up by name, to reuse the three made in advance. The same
            // account or database name under another parent needs a group of its own.
            WBItemSubcategory* group = k == 0 ? root->FindSubcategoryNamed(name) : nullptr;
            if (!group)
                group = new WBItemSubcategory(name, &store, parent, WBItemStore::kSortLocation, position, position,
                                              k == kLocationLevels - 1);
            groups[k] = group;
            starts[k] = position;
            previous[k] = values[k];
        }
    };
    auto close = [&](int level, int position) {
        // Groups are opened with an empty range; their real end, and with it their rank, is set
        // only here.
        for (int k = level; k < kLocationLevels; ++k)
            if (groups[k])
                groups[k]->SetIndexes(starts[k], position);
    };

    WBItemStore::RecordView view;
    for (int i = 0; i < n; ++i) {
        const unsigned char* record = store.Record(list.items[i]);
        if (!record)
            return;  // the groups still open stay empty
        WBItemStore::View(record, view);
        const int values[kLocationLevels] = {view.host, view.account, view.locationType, view.database};
        if (i == 0) {
            open(0, 0, values);
            continue;
        }
        // The first level that differs decides. If the account changes at position 5 under the
        // same host, account, location type and database all end at 5 and start again there, while
        // the host stays open.
        for (int k = 0; k < kLocationLevels; ++k) {
            if (values[k] != previous[k]) {
                close(k, i);
                open(k, i, values);
                break;
            }
        }
    }
    if (n > 0)
        close(0, n);
    // Needs the final ranges, because a merge may build folders from the positions of a group.
    root->MergeUniqueSubcategories();
    ExpandAll(root);
}

void WBCategoryRules::DateRule(WBItemStore& store, WBItemRootCategory* root)
{
    struct Range {
        std::string name;
        // nominalEnd is where the calendar period ends; effectiveEnd is where the next newer kept
        // range begins. They differ when a week or month overlaps ranges already listed.
        int64_t start, nominalEnd, effectiveEnd = 0;
    };
    CDateTimeServices* services = GetDateTimeServices();
    tm today{};
    services->ConvertToTMLocal(WBClientNow(), today);
    today.tm_hour = today.tm_min = today.tm_sec = 0;
    // Callers pass days and months outside the calendar, such as day 0 or month -1, and count on
    // the conversion to carry them into the neighbouring month or year. The -1 in tm_isdst asks
    // for daylight saving to be worked out for the target date rather than taken from today.
    auto make = [&](int yearDelta, int month, int day) {
        tm fields = today;
        fields.tm_year += yearDelta;
        fields.tm_mon = month;
        fields.tm_mday = day;
        fields.tm_isdst = -1;
        return services->ConvertFromTMLocal(&fields);
    };
    auto weekday = [&](int64_t t) {
        tm fields{};
        services->ConvertToTMLocal(t, fields);
        return fields;
    };

    std::vector<Range> ranges;
    for (int n = 0; n <= 6; ++n) {
        Range range{kDateKeyPrefix + std::to_string(n) + "DaysAgo!", make(0, today.tm_mon, today.tm_mday - n),
                    make(0, today.tm_mon, today.tm_mday - n + 1)};
        if (n > 0)
            range.name += std::string(", ") + kWeekdayKeys[weekday(range.start).tm_wday];
        ranges.push_back(range);
    }
    for (int n = 0; n <= 4; ++n) {
        // Weeks start on Sunday. If today is Wednesday the 15th, tm_wday is 3 and the current week
        // starts on the 12th, the one before on the 5th.
        const int day = today.tm_mday - today.tm_wday - 7 * n;
        ranges.push_back({kDateKeyPrefix + std::to_string(n) + "WeeksAgo!", make(0, today.tm_mon, day),
                          make(0, today.tm_mon, day + 7)});
    }
    for (int n = 0; n <= 11; ++n) {
        Range range{kDateKeyPrefix + std::to_string(n) + "MonthsAgo!", make(0, today.tm_mon - n, 1),
                    make(0, today.tm_mon - n + 1, 1)};
        if (n > 0)
            range.name += std::string(", ") + kMonthKeys[weekday(range.start).tm_mon];
        ranges.push_back(range);
    }
    for (int n = 0; n <= 9; ++n) {
        Range range{kDateKeyPrefix + std::to_string(n) + "YearsAgo!", make(-n, 0, 1), make(-n + 1, 0, 1)};
        if (n > 0)
            range.name += ", " + std::to_string(today.tm_year + 1900 - n);
        ranges.push_back(range);
    }
    {
        // Runs up to the start of the oldest single year listed above, so the two meet without a
        // gap.
        tm epoch{};
        epoch.tm_year = 70;
        epoch.tm_mday = 1;
        epoch.tm_isdst = -1;
        ranges.push_back({kDateKeyPrefix + std::string("10OrMoreYearsAgo!"), services->ConvertFromTMLocal(&epoch),
                          make(-9, 0, 1)});
    }

    std::vector<Range> kept;
    // Drops ranges that start later than the last one kept. On Wednesday the 15th the day ranges
    // reach back to the 9th, so the week from the 12th goes and the week from the 5th stays. An
    // equal start is kept: its effective range is empty, but its nominal period can still be
    // picked.
    for (const Range& range : ranges)
        if (kept.empty() || range.start <= kept.back().start)
            kept.push_back(range);
    for (size_t m = 0; m < kept.size(); ++m)
        kept[m].effectiveEnd = m == 0 ? kept[m].nominalEnd : kept[m - 1].start;

    WBItemStore::SortedItemList& list = root->GetItemsBeforeFiltering();
    store.Sort(list, WBItemStore::kSortDate, false);
    const int n = static_cast<int>(list.items.size());
    int previousFirst = 0;
    for (size_t m = 0; m < kept.size(); ++m) {
        const Range& range = kept[m];
        // The oldest range begins at position 0 and so also takes in items dated before its
        // nominal start.
        const int first = m + 1 == kept.size() ? 0 : store.SearchDate(list, range.start, 0, n);
        // Ranges run from newest to oldest, so the first position of one is the end of the next.
        // Neighbours therefore neither overlap nor leave a gap.
        const int last = m == 0 ? store.SearchDate(list, range.effectiveEnd, first, n) : previousFirst;
        const int nominal =
            range.nominalEnd == range.effectiveEnd ? last : store.SearchDate(list, range.nominalEnd, last, n);
        auto* sub = new WBItemSubcategory(range.name, &store, root, WBItemStore::kSortDate, first, last, false);
        sub->mNominalEndPosition = nominal;
        sub->mStart = range.start;
        sub->mEffectiveEnd = range.effectiveEnd;
        sub->mNominalEnd = range.nominalEnd;
        sub->mEndInUse = range.effectiveEnd;
        previousFirst = first;
    }
}

void WBCategoryRules::CategorizeDeeper(WBItemSubcategory* subcategory, bool resort)
{
    WBItemStore& store = *subcategory->mStore;
    WBItemRootCategory* root = subcategory->GetRoot();
    // Positions are only valid while the root reflects its items.
    if (subcategory->Count() == 0 || !root->mCategorised || subcategory->mBuilt)
        return;
    // The folder path reached so far; children are named after the next folder below it.
    const std::string& prefix = subcategory->mFolderPath;
    bool complete = true;
    if (subcategory->mKind == WBItemSubcategory::kRange && subcategory->mSortBy == WBItemStore::kSortLocation) {
        WBItemStore::SortedItemList& list = root->GetItemsBeforeFiltering();
        // The positions of this range were measured in location order, which another root may have
        // changed in the shared list.
        store.Sort(list, subcategory->mSortBy, false);
        std::string runName;
        int runStart = subcategory->mFirst;
        auto closeRun = [&](int end) {
            // An empty name stands for files lying directly in the folder; they stay with the
            // parent and get no subcategory.
            if (!runName.empty() && end > runStart) {
                auto* sub = new WBItemSubcategory(runName, &store, subcategory, WBItemStore::kSortLocation, runStart,
                                                  end, true);
                sub->mFolderPath = prefix + "/" + runName;
            }
        };
        const int last = std::min<int>(subcategory->mLast, static_cast<int>(list.items.size()));
        for (int i = subcategory->mFirst; i < last; ++i) {
            const unsigned char* record = store.Record(list.items[i]);
            if (!record) {
                complete = false;
                break;
            }
            const std::string folder = GetFolderNameAfterPrefix(ConvertPathToPosix(CategoryPath(store, record)), prefix);
            // The first item always starts a run, even if its folder name is empty like the
            // initial runName.
            if (i == subcategory->mFirst || folder != runName) {
                closeRun(i);
                runName = folder;
                runStart = i;
            }
        }
        if (complete)
            closeRun(last);
    } else {
        // Date subcategories and folder lists: the subcategory's own items,
        // sorted by location, make list subcategories.
        WBItemStore::SortedItemList own;
        // Works on a copy, because sorting by location must not disturb the positions of the date
        // range it came from. The items of a folder are not contiguous in date order, hence the
        // lists instead of ranges.
        own.items = subcategory->Items();
        store.Sort(own, WBItemStore::kSortLocation, false);
        WBItemStore::SortedItemList run;
        std::string runName;
        auto closeRun = [&]() {
            if (!runName.empty() && !run.items.empty()) {
                auto* sub = new WBItemSubcategory(runName, &store, subcategory, run);
                sub->mFolderPath = prefix + "/" + runName;
                sub->mExpandable = true;
                sub->mSortBy = WBItemStore::kSortLocation;
                float sum = 0;
                for (const WBItemStore::Item& item : run.items)
                    sum += item.rank;
                // Unlike the range constructor, the one taking a list does not add up the rank.
                sub->mRank = sum;
            }
            run.items.clear();
        };
        for (size_t i = 0; i < own.items.size(); ++i) {
            const unsigned char* record = store.Record(own.items[i]);
            if (!record) {
                complete = false;
                break;
            }
            const std::string folder = GetFolderNameAfterPrefix(ConvertPathToPosix(CategoryPath(store, record)), prefix);
            if (i == 0 || folder != runName) {
                closeRun();
                runName = folder;
            }
            run.items.push_back(own.items[i]);
        }
        if (complete)
            closeRun();
    }
    if (!complete)
        return;
    // During its root's rule the ranks are divided once the rule is done.
    if (root->mRank != 0 && !store.mInRule)
        for (WBItemSubcategory* sub : subcategory->mSubcategories)
            sub->mRank /= root->mRank;
    subcategory->mBuilt = true;
    subcategory->MergeUniqueSubcategories();
    // Set again because the merge copies this flag from a child it absorbs. Without it a folder
    // with nothing more to open could be scanned anew at each call.
    subcategory->mBuilt = true;
    // Sorting by location has changed the shared list, so the order the user asked for is
    // restored. Callers that sort later themselves pass false.
    if (resort)
        store.Sort(root->GetItemsBeforeFiltering(), store.mRequestedSort, store.mRequestedReverse);
}

// ---- WBItemStore: root categories, filters, states ----

WBItemRootCategory* WBItemStore::AddRoot(const char* key)
{
    auto* root = new WBItemRootCategory(key, this);
    mRoots.push_back(root);
    return root;
}

void WBItemStore::MakeRootCategories(bool multiIndex, bool allowLanguage, const std::vector<std::string>& rootOrder)
{
    mDateRoot = AddRoot(kCategoryDate);
    mLocationRoot = AddRoot(kCategoryLocation);
    mTypeRoot = AddRoot(kCategoryType);
    if (multiIndex && allowLanguage)
        mLanguageRoot = AddRoot(kCategoryLanguage);
    if (multiIndex)
        mTagRoot = AddRoot(kCategoryTag);
    mLabelRoot = AddRoot(kCategoryLabel);
    mAuthorRoot = AddRoot(kCategoryAuthor);
    // Each name moves its root to slot i, searching only from i on so that roots already placed
    // stay put. From Date, Location, Type, an order that names just Type gives Type, Date,
    // Location. Unknown names change nothing.
    for (size_t i = 0; i < rootOrder.size() && i < mRoots.size(); ++i) {
        auto found = std::find_if(mRoots.begin() + static_cast<long>(i), mRoots.end(),
                                  [&](const WBItemRootCategory* root) { return root->Name() == rootOrder[i]; });
        if (found != mRoots.end() && found != mRoots.begin() + static_cast<long>(i)) {
            WBItemRootCategory* root = *found;
            mRoots.erase(found);
            mRoots.insert(mRoots.begin() + static_cast<long>(i), root);
        }
    }
}

std::vector<std::string> WBItemStore::RootCategoryNames() const
{
    std::vector<std::string> names;
    for (const WBItemRootCategory* root : mRoots)
        names.push_back(root->Name());
    return names;
}

void WBItemStore::OrderRootCategoriesFromBookmark(const WBBookmark& bookmark)
{
    for (size_t i = 0; i < bookmark.rootCategories.size() && i < mRoots.size(); ++i) {
        auto found = std::find_if(mRoots.begin(), mRoots.end(), [&](const WBItemRootCategory* root) {
            return root->Name() == bookmark.rootCategories[i];
        });
        // Unknown names, and roots already at or before their slot, are skipped.
        if (found == mRoots.end() || found <= mRoots.begin() + static_cast<long>(i))
            continue;
        WBItemRootCategory* root = *found;
        mRoots.erase(found);
        mRoots.insert(mRoots.begin() + static_cast<long>(i), root);
        // Every root from the slot onward has a new predecessor, so its items may differ and its
        // positions no longer count.
        for (size_t k = i; k < mRoots.size(); ++k) {
            mRoots[k]->mCategorised = false;
            mRoots[k]->mFilteredUpToDate = false;
        }
    }
}

bool WBItemStore::OwnsCategory(const WBItemCategory* category) const
{
    // Compares addresses only and never reads through category, so the pointer may belong to a
    // subcategory that has been deleted.
    std::vector<const WBItemCategory*> pending(mRoots.begin(), mRoots.end());
    while (!pending.empty()) {
        const WBItemCategory* at = pending.back();
        pending.pop_back();
        if (at == category)
            return true;
        for (const WBItemSubcategory* sub : at->mSubcategories)
            pending.push_back(sub);
    }
    return false;
}

namespace {

void SaveStates(WBItemCategory* category, std::map<std::string, uint8_t>& states)
{
    for (WBItemSubcategory* sub : category->Subcategories()) {
        uint8_t state = 0;
        if (sub->Expanded() && sub->Expandable())
            state |= kStateExpanded;
        if (sub->Filtering())
            state |= kStateFiltering;
        std::string name;
        sub->GetHierarchicalName(name);
        // Writing the off state as an erase lets a collapsed category override an older entry.
        // Names absent from the present tree keep their entry and apply again if the category
        // comes back.
        if (state != 0)
            states[name] = state;
        else
            states.erase(name);
        SaveStates(sub, states);
    }
}

}  // namespace

void WBItemStore::SaveCategoriesStates(std::map<std::string, uint8_t>& states) const
{
    for (WBItemRootCategory* root : mRoots)
        SaveStates(root, states);
}

void WBItemStore::RestoreCategoriesStates(WBItemCategory* category, const std::map<std::string, uint8_t>& states)
{
    // Building folders may merge children: walk a copy.
    const std::vector<WBItemSubcategory*> children = category->mSubcategories;
    for (WBItemSubcategory* sub : children) {
        // Building one child can remove others from the list; those are deleted and must not be
        // touched.
        if (std::find(category->mSubcategories.begin(), category->mSubcategories.end(), sub) ==
            category->mSubcategories.end())
            continue;
        std::string name;
        sub->GetHierarchicalName(name);
        auto found = states.find(name);
        if (found != states.end()) {
            sub->mExpanded = (found->second & kStateExpanded) != 0;
            // The folders have to exist before the recursion below can restore the states saved
            // for them.
            if (sub->mExpanded && !sub->mBuilt)
                WBCategoryRules::CategorizeDeeper(sub, false);
            if (found->second & kStateFiltering)
                AddFilteringCategory(sub);
        }
        RestoreCategoriesStates(sub, states);
    }
}

void WBItemStore::AdjustCategoryRanks()
{
    // Scales the ranks so that the direct subcategories of a root add up to 1: sums of 3 and 1
    // become 0.75 and 0.25. Deeper levels are divided by the same number and stay comparable. A
    // sum of 0 is left alone to avoid dividing by it.
    for (WBItemRootCategory* root : mRoots) {
        float sum = 0;
        for (WBItemSubcategory* sub : root->mSubcategories)
            sum += sub->mRank;
        root->mRank = sum;
        if (sum == 0)
            continue;
        std::vector<WBItemSubcategory*> pending(root->mSubcategories.begin(), root->mSubcategories.end());
        while (!pending.empty()) {
            WBItemSubcategory* sub = pending.back();
            pending.pop_back();
            sub->mRank /= sum;
            pending.insert(pending.end(), sub->mSubcategories.begin(), sub->mSubcategories.end());
        }
    }
}

bool WBItemStore::AddFilteringCategory(WBItemSubcategory* subcategory)
{
    if (subcategory->mFiltering)
        return false;
    WBItemRootCategory* root = subcategory->GetRoot();
    // The first filter moves the root up behind the roots that already filter. Further ones leave
    // the order as it is and only make the results from this root on out of date.
    if (root->mFiltering.empty())
        ReorderRootCategory(root, false);
    else
        TouchRootCategory(root);
    root->mFiltering.push_back(subcategory);
    subcategory->mFiltering = true;
    root->mFilteredUpToDate = false;
    return true;
}

bool WBItemStore::RemoveFilteringCategory(WBItemSubcategory* subcategory)
{
    if (!subcategory->mFiltering)
        return false;
    WBItemRootCategory* root = subcategory->GetRoot();
    auto found = std::find(root->mFiltering.begin(), root->mFiltering.end(), subcategory);
    if (found == root->mFiltering.end())
        return false;
    root->mFiltering.erase(found);
    subcategory->mFiltering = false;
    // Tested after the erase: a root that has lost its last filter goes behind those that still
    // have one.
    if (root->mFiltering.empty())
        ReorderRootCategory(root, true);
    else
        TouchRootCategory(root);
    root->mFilteredUpToDate = false;
    return true;
}

void WBItemStore::ResetFilteringCategories()
{
    for (WBItemRootCategory* root : mRoots) {
        // The flags are cleared through the filter list, so this must come before the list is
        // emptied.
        for (WBItemSubcategory* sub : root->mFiltering)
            sub->mFiltering = false;
        root->mFiltering.clear();
        root->mFilteredList = SortedItemList();
        root->mCategorised = false;
        root->mFilteredUpToDate = false;
    }
}

void WBItemStore::ReorderRootCategory(WBItemRootCategory* root, bool toEnd)
{
    auto at = std::find(mRoots.begin(), mRoots.end(), root);
    if (at == mRoots.end())
        return;
    // Taken before the erase, which invalidates the iterator.
    const size_t p = static_cast<size_t>(at - mRoots.begin());
    mRoots.erase(at);
    size_t position = 0;
    // Counts the filtering roots at the front. With A and B filtering, C and D not, a filter on D
    // gives A, B, D, C. Removing A's filter from A, B, C, D gives B, A, C, D.
    while (position < mRoots.size() && !mRoots[position]->mFiltering.empty() && (toEnd || position < p))
        ++position;
    mRoots.insert(mRoots.begin() + static_cast<long>(position), root);
    // The root moved back, so everything from its old place on, itself included, has a new input.
    if (p < position) {
        for (size_t k = p; k < mRoots.size(); ++k) {
            mRoots[k]->mCategorised = false;
            mRoots[k]->mFilteredUpToDate = false;
        }
    } else {
        for (size_t k = position; k < mRoots.size(); ++k) {
            // The moved root keeps its subcategories: as long as filtering roots stand first,
            // those it passed had no filter and handed on the same items it already saw.
            if (k > position)
                mRoots[k]->mCategorised = false;
            mRoots[k]->mFilteredUpToDate = false;
        }
    }
    if (mRememberedRootOrder)
        *mRememberedRootOrder = RootCategoryNames();
}

void WBItemStore::TouchRootCategory(WBItemRootCategory* root)
{
    auto at = std::find(mRoots.begin(), mRoots.end(), root);
    // The root's own input is unchanged, so its subcategories stay valid and just its filtered
    // list must be redone. The roots behind it lose both.
    for (auto it = at; it != mRoots.end(); ++it) {
        if (it != at)
            (*it)->mCategorised = false;
        (*it)->mFilteredUpToDate = false;
    }
}

namespace {

bool IsAncestor(WBItemCategory* ancestor, WBItemCategory* category)
{
    // Starts at the parent, so a category is not its own ancestor.
    for (WBItemCategory* at = category->GetParent(); at; at = at->GetParent())
        if (at == ancestor)
            return true;
    return false;
}

}  // namespace

void WBItemStore::CategorizeAndFilter(int maxResults, const WBBookmark* bookmark)
{
    // Must come before any rule runs, since rules delete the subcategories that carry these
    // states. They are found again later by their hierarchical names.
    SaveCategoriesStates(mCategoryStates);
    if (bookmark) {
        OrderRootCategoriesFromBookmark(*bookmark);
        // Replaces the states saved just above as a whole; nothing of them is mixed with the
        // bookmark's.
        mCategoryStates = bookmark->categoryStates;
    }
    RemoveLowRanks(maxResults);
    // Front to back, because each root reads the filtered list of the one before it.
    for (size_t i = 0; i < mRoots.size(); ++i) {
        WBItemRootCategory* root = mRoots[i];
        if (mDirty || !root->mCategorised) {
            // The subcategories go: so do their filters.
            for (WBItemSubcategory* sub : root->mFiltering)
                sub->mFiltering = false;
            WBCategoryRules::Categorize(*this, root);
            // Empty date ranges stay, because a range without positions of its own can still cover
            // documents by its nominal end, and the neighbour test below relies on the complete
            // row.
            if (root != mDateRoot)
                root->RemoveEmptySubcategories();
            root->mCategorised = true;
        }
        RestoreCategoriesStates(root, mCategoryStates);
        if (root->mFiltering.empty() || root->mFilteredUpToDate)
            continue;
        // A filter on a subcategory replaces filters on its ancestors.
        const std::vector<WBItemSubcategory*> filters = root->mFiltering;
        for (WBItemSubcategory* filter : filters)
            for (WBItemSubcategory* other : filters)
                if (other != filter && IsAncestor(filter, other)) {
                    // The innermost filter always remains, so the root never loses its last filter
                    // here and is not moved while the loop counts by index.
                    RemoveFilteringCategory(filter);
                    break;
                }
        if (root->mFiltering.empty())
            continue;
        SortedItemList& result = root->mFilteredList;
        if (root->mSubcategories.empty() || root->mSubcategories.front()->mKind == WBItemSubcategory::kList) {
            // List subcategories combine as "and": a document must be in every picked tag. The
            // result starts with the first list and is cut down by each further one.
            result = root->mFiltering.front()->mList;
            for (size_t f = 1; f < root->mFiltering.size(); ++f) {
                SortedItemList other = root->mFiltering[f]->mList;
                // The walk below needs both lists in order of source and then document id, the
                // order its comparison follows. From 1, 3, 5 and 3, 4, 5 of one source it keeps 3
                // and 5.
                Sort(result, kSortDocument, false);
                Sort(other, kSortDocument, false);
                std::vector<Item> both;
                auto a = result.items.begin(), b = other.items.begin();
                while (a != result.items.end() && b != other.items.end()) {
                    if (a->SameDocument(*b)) {
                        both.push_back(*a);
                        ++a;
                        ++b;
                    } else if (a->source == b->source ? a->documentID < b->documentID
                                                      : std::less<const SearchSource*>()(a->source, b->source)) {
                        ++a;
                    } else {
                        ++b;
                    }
                }
                result.items.swap(both);
            }
        } else {
            // Ranges combine as "or": the items of all picked subcategories are put together.
            SortedItemList& before = root->GetItemsBeforeFiltering();
            result.items.clear();
            // Overlapping picked ranges (a week and a day in it) add each
            // document once.
            std::set<std::pair<const SearchSource*, int32_t>> added;
            auto append = [&](const Item& item) {
                if (added.emplace(item.source, item.documentID).second)
                    result.items.push_back(item);
            };
            const auto& subs = root->mSubcategories;
            for (WBItemSubcategory* filter : root->mFiltering) {
                if (filter->mKind == WBItemSubcategory::kList) {
                    for (const Item& item : filter->mList.items)
                        append(item);
                    continue;
                }
                // Sorted anew for each filter, because a date range and a location folder count
                // positions in different orders.
                Sort(before, filter->mSortBy, false);
                int last = filter->mLast;
                if (root == mDateRoot && filter->mParent == root) {
                    auto at = std::find(subs.begin(), subs.end(), filter);
                    // The element before a date range is the next newer one. If that is picked
                    // too, this range stops where it begins; otherwise it runs to its calendar
                    // end. In the example of Wednesday the 15th, last week picked alone covers the
                    // 5th to the 11th, but with the day range of the 9th also picked it covers the
                    // 5th to the 8th.
                    const bool neighbourPicked = at != subs.begin() && at != subs.end() && (*(at - 1))->mFiltering;
                    if (neighbourPicked) {
                        filter->mEndInUse = filter->mEffectiveEnd;
                    } else {
                        last = filter->mNominalEndPosition;
                        filter->mEndInUse = filter->mNominalEnd;
                    }
                }
                last = std::min<int>(last, static_cast<int>(before.items.size()));
                for (int k = std::max(0, filter->mFirst); k < last; ++k)
                    append(before.items[k]);
            }
        }
        // The items now follow the order of the picked filters, not a sort key, and must not be
        // taken for sorted.
        result.sortBy = kSortNone;
        result.reverse = false;
        root->mFilteredUpToDate = true;
    }
    // Cleared only after the loop, since the flag has to force a rebuild of every root and not
    // just the first.
    mDirty = false;
    AdjustCategoryRanks();
}

void WBItemStore::PrepareResults(int maxResults, const WBBookmark* bookmark)
{
    CategorizeAndFilter(maxResults, bookmark);
    // Has to come last: the rules and filters leave the lists sorted by their own keys.
    Sort(GetResultItemList(), mRequestedSort, mRequestedReverse);
}
