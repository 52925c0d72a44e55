// Index-server answers read into a search: found documents, document data
// and contents go through the index source's manager and the search
// center's routing into a search's result store, which then sorts,
// categorises and filters them, and hands rows, data and contents out
// through the C API.
//
// The input is split at its zero bytes into at most kMaxDocuments
// documents. The search was sent with tag 1; the document-data and content
// requests the fuzzer makes get the next tags (2, 3, ...).
//
// Checks: counts add up; a row's infos come only with its data; texts are
// within the record limits; category counts stay within the items that
// reach their root.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "client/categories.h"
#include "client/search.h"
#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"

namespace {

constexpr size_t kMaxDocuments = 16;
constexpr int kSearchTag = 1;
constexpr int kMaxRowsAsked = 16;

void CheckCategory(WBCategoryRef category, int32_t reaching, int depth)
{
    const int32_t count = WBCountSubCategories(category, nullptr);
    for (int32_t i = 0; i < count; ++i) {
        WBCategoryRef sub = WBGetSubcategory(category, i);
        FUZZ_CHECK(sub != nullptr);
        int32_t items = -1;
        const char* name = nullptr;
        WBGetSubcategoryInfos(sub, &name, &items, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        FUZZ_CHECK(name != nullptr && items >= 0 && items <= reaching);
        if (depth < 3)
            CheckCategory(sub, reaching, depth + 1);
    }
}

void Exercise(SearchCenter& center, Search* search, unsigned char choice)
{
    WBRefineSearch(search, choice % 5, (choice & 8) != 0, nullptr, nullptr);
    int32_t shown = 0, notShown = 0;
    WBCountMatches(search, &shown, &notShown, nullptr, nullptr);
    FUZZ_CHECK(shown >= 0 && notShown >= 0);
    for (int32_t row = 0; row < shown; ++row) {
        const char* title = nullptr;
        const char* language = nullptr;
        if (WBGetMatchInfos(search, row, false, nullptr, nullptr, &title, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, &language, nullptr, nullptr)) {
            FUZZ_CHECK(std::strlen(title) <= WBItemStore::kMaxTextLength);
            FUZZ_CHECK(std::strlen(language) <= WBItemStore::kMaxLanguageLength);
        }
    }
    if (shown > 0) {
        WBRequestMatchesInfos(search, 0, std::min(shown, kMaxRowsAsked) - 1);
        WBRequestMatchContent(search, choice % shown);
    }
    int32_t first = 0, last = 0, tag = 0;
    while (WBIsMatchesInfoAvailable(search, &first, &last))
        FUZZ_CHECK(first <= last + 1);
    const char* content = nullptr;
    while (WBGetMatchContent(search, &tag, &content, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        FUZZ_CHECK(content != nullptr);

    const int32_t roots = WBCountRootCategories(search);
    for (int32_t i = 0; i < roots; ++i) {
        WBCategoryRef root = WBGetRootCategory(search, i);
        int32_t reaching = 0;
        WBGetCategoryInfos(root, nullptr, nullptr, &reaching);
        CheckCategory(root, reaching, 0);
        // Pick or drop a filter now and then.
        if ((choice >> 4) == static_cast<unsigned>(i) && WBCountSubCategories(root, nullptr) > 0) {
            WBCategoryRef sub = WBGetSubcategory(root, 0);
            if (!WBSearchAddFilteringCategory(search, sub))
                WBSearchRemoveFilteringCategory(search, sub);
            break;  // the categories may be rebuilt from here on
        }
    }
    (void)center;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    SearchCenter center(nullptr, nullptr, true, false);
    SearchSource* source = center.AddQuerySource(1, "127.0.0.1", 1, false, true, false, false, false, false, false,
                                                 "", "Fuzzed", nullptr, false);
    auto* search = static_cast<Search*>(WBNewSearch(&center, 0, true));
    // Take tag 1 as the search's.
    source->GetIndexManager()->Search({{"x", 1, 0, 0}}, 0, true, nullptr);
    search->AddAskedSource(source, kSearchTag);
    size_t start = 0;
    for (size_t documents = 0; start <= input.size() && documents < kMaxDocuments; ++documents) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string body = input.substr(start, end - start);
        start = end + 1;
        mxml_node_t* document = XMLHelper::LoadFromString(body.c_str());
        if (!document)
            continue;
        mxml_node_t* root = XMLHelper::ExtractRoot(document);
        source->GetIndexManager()->ProcessXMLResult(root);
        if (root)
            mxmlDelete(root);
        Exercise(center, search, body.empty() ? 0 : static_cast<unsigned char>(body.back()));
    }
    WBReleaseSearch(search);
    return 0;
}
