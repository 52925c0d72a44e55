// A client's query document as a session hands it over: arbitrary text loaded
// as XML, each Search element turned into its engine queries.
//
// Checks that every query gets one weight per document field, that masked
// fields weigh 0, and that the word flags stay within the engine's flag bits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/searchrequest.h"
#include "indexer/wimbrelprotocol.h"

namespace {

constexpr unsigned kAllFlags = 127;

void CheckSearch(mxml_node_t* search)
{
    const SearchRequest request = ParseSearchRequest(search);
    for (const SearchQuery& query : request.queries) {
        bool syntaxError = false;
        const Wimbrel::Query engineQuery = BuildEngineQuery(query, syntaxError);
        FUZZ_CHECK(engineQuery.fieldWeights.size() == static_cast<size_t>(kSearchFieldCount));
        for (int i = 0; i < kSearchFieldCount; ++i)
            if (!(query.fields & (1 << i)))
                FUZZ_CHECK(engineQuery.fieldWeights[static_cast<size_t>(i)] == 0);
        for (const Wimbrel::SearchWord& word : engineQuery.words)
            FUZZ_CHECK((word.flags & ~kAllFlags) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    mxml_node_t* holder = XMLHelper::LoadUnderHolder(text.c_str());
    if (!holder)
        return 0;
    for (mxml_node_t* search = XMLHelper::GetElement(holder, WimbrelProtocol::search); search;
         search = mxmlFindElement(search, holder, WimbrelProtocol::search, nullptr, nullptr, MXML_DESCEND))
        CheckSearch(search);
    mxmlDelete(holder);
    return 0;
}
