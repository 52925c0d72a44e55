// Search and document data requests of the clients.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexer.h"
#include "indexer/indexsearch.h"
#include "indexer/searchrequest.h"
#include "indexer/wimbrelprotocol.h"
#include "indexer/wimbrelserver.h"

namespace {

// Values of the answer's error element; 0 means the search was carried out. Answer picks one of
// them, and DoSearch sends it in place of the results.
constexpr int kSearchErrorSyntax = 1;
constexpr int kSearchErrorNoLocation = 2;
// A search cut short by the limits below (too many wildcard words, too long),
// or whose answer with document data would hold more than kMaxAnswerDocuments.
constexpr int kSearchErrorTooBroad = WimbrelProtocol::errorTooBroad;
// Dictionary words one search may take through wildcards, and its time.
constexpr long kMaxWildcardWords = 20000;
constexpr double kMaxSearchSeconds = 20.0;

// Cancels a search that would take too many dictionary words or too long.
class SearchLimiter : public WimbrelProgress {
public:
    void CommitProgress(int, float) override {}
    // Returning false makes the engine give the search up with kEngineErrorCancelled, which Answer
    // turns into kSearchErrorTooBroad.
    bool SearchProgress(int phase) override
    {
        // Only calls of phase 1 are counted, as the test of the phase comes first. The count is
        // raised before it is compared, so word 20000 still passes and word 20001 cancels.
        if (phase == 1 && ++mWords > kMaxWildcardWords)
            return false;
        // The time is looked at only when the engine calls in, so a search can overrun the limit
        // by the gap between two calls. The steady clock keeps a change of the system time from
        // cutting a search short.
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count() < kMaxSearchSeconds;
    }

private:
    long mWords = 0;
    // The time runs from construction: a limiter serves one search and is created right before it.
    std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};
// The engine's error of a search its host cancelled.
constexpr long kEngineErrorCancelled = 14;

// For the query log only. The names are indexed by operator value, so their order must follow
// those values, with kProximitySearch as the last index; any value outside gives "unknown".
const char* OperatorName(int op)
{
    static const char* const names[] = {"includesAllWords",    "includesAnyWord",          "includesExactPhrase",
                                        "doesNotIncludeWords", "searchPattern",            "doesNotIncludeExactPhrase",
                                        "proximitySearch"};
    return op >= 0 && op <= kProximitySearch ? names[op] : "unknown";
}

}  // namespace

void Indexer::HandleSearch(int tag, mxml_node_t* request, WimbrelServer* session)
{
    const SearchRequest parsed = ParseSearchRequest(request);
    if (parsed.queries.empty()) {
        // Never leave the client waiting: an empty result.
        mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::foundDocuments);
        XMLHelper::AddInt(answer, WimbrelProtocol::tag, tag);
        XMLHelper::AddInt(answer, WimbrelProtocol::error, 0);
        Reply(session, answer);
        return;
    }
    DoSearch(tag, parsed.queries, parsed.maxResults, parsed.wantDocData, session);
}

// Runs the search under the read hold, then logs and replies once the hold is released. A search
// that ends in an error gets a small answer of its own instead of the text.
void Indexer::DoSearch(int tag, const std::vector<SearchQuery>& queries, int maxResults, bool wantDocData,
                       WimbrelServer* session)
{
    const auto started = std::chrono::steady_clock::now();
    std::string description;
    // The description is put together only for the log, which spares the conversion from UTF-16
    // when queries are not logged.
    if (mLogQuery) {
        for (const SearchQuery& query : queries) {
            char head[128];
            // Only the field number and operator name go through the fixed buffer; the query text,
            // of any length, is appended to the string afterwards.
            snprintf(head, sizeof head, "[%d] [%s", query.fields, OperatorName(query.op));
            description += head;
            if (query.op == kProximitySearch)
                description += " " + std::to_string(query.proximity);
            std::string text;
            CUTFConverter::ConvertUTF16toUTF8(query.text, text);
            description += "] [" + text + "]; ";
        }
    }
    // What was added and not yet merged is read where it waits: a search
    // never merges, so it never waits for a merge of its own.
    const IndexSearch search(*mEngine, mDocData, mHomePath, true);
    XMLTextWriter text;
    IndexSearch::Outcome outcome;
    {
        // The hits and their records read as one: a document replaced
        // meanwhile is never found without its record. Only reads: it goes
        // on while a flush of the indexing syncs its files.
        WimbrelReadHold hold(*mEngine);
        outcome = search.Answer(tag, queries, !mConfig.mSettings.mLocations.empty(), maxResults, wantDocData, text);
    }
    if (outcome.cancelled)
        mLog->TimedLog("### search cut short: more than %ld wildcard words or %.0f seconds ###\n", kMaxWildcardWords,
                       kMaxSearchSeconds);
    // A refused or cancelled search has not run and has no counts to log. One refused for too many
    // documents with data has run, so it logs this line and the next one.
    if (mLogQuery && outcome.ran) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string peer = !session ? "no client" : session->PeerHost().empty() ? "unknown host" : session->PeerHost();
        mLog->TimedLog("%zu of %zu files found for %s from %s in %0.3f seconds\n", outcome.kept, outcome.total,
                       description.c_str(), peer.c_str(), seconds);
    }
    if (outcome.tooManyWithData)
        mLog->TimedLog("### search answer refused: %zu documents with data, at most %zu in one answer ###\n",
                       outcome.kept, kMaxAnswerDocuments);
    // Answer writes nothing to the text before its last refusal, so dropping the text here loses
    // no results.
    if (outcome.error != 0) {
        mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::foundDocuments);
        XMLHelper::AddInt(answer, WimbrelProtocol::tag, tag);
        XMLHelper::AddInt(answer, WimbrelProtocol::error, outcome.error);
        Reply(session, answer);
        return;
    }
    Reply(session, text);
}

// Refusals and a cancelled search come back in the outcome, with the text untouched; other engine
// errors leave as exceptions. On success the answer's elements are still open when this returns.
IndexSearch::Outcome IndexSearch::Answer(int tag, const std::vector<SearchQuery>& queries, bool hasLocations,
                                         int maxResults, bool wantDocData, XMLTextWriter& text) const
{
    Outcome outcome;
    bool syntaxError = false;
    std::vector<Wimbrel::Query> engineQueries;
    for (const SearchQuery& query : queries) {
        bool error = false;
        engineQueries.push_back(BuildEngineQuery(query, error));
        syntaxError = syntaxError || error;
    }
    // The first reason that applies wins: no location, then a syntax error in any of the queries,
    // then what SearchRefusal finds. Only 0 lets the search go on.
    outcome.error = !hasLocations ? kSearchErrorNoLocation
                    : syntaxError ? kSearchErrorSyntax
                                  : SearchRefusal(engineQueries);
    if (outcome.error != 0)
        return outcome;
    std::vector<Wimbrel::RankedDoc> found;
    SearchLimiter limiter;
    try {
        // A maxResults of zero or less means no limit and is passed as 0; a negative number cast
        // to size_t would become a huge one.
        mEngine.Search(engineQueries, mWithPending, &limiter, found,
                       maxResults > 0 ? static_cast<size_t>(maxResults) : 0);
    } catch (const HierarchicalException& e) {
        // Only the cancellation is handled here. Anything else, such as a damaged index, must
        // travel on to the callers, which answer the client and start the rebuild.
        if (!e.FindLevel(kClassEngine, kEngineErrorCancelled, 0, 0, nullptr))
            throw;
        outcome.cancelled = true;
        outcome.error = kSearchErrorTooBroad;
        return outcome;
    }
    outcome.ran = true;
    outcome.total = found.size();
    outcome.kept = outcome.total;
    // With 500 found and a maxResults of 200, 200 are kept and the remaining 300 are reported
    // below as lowRelevanceDocsCount.
    if (maxResults > 0 && outcome.total > static_cast<size_t>(maxResults))
        outcome.kept = static_cast<size_t>(maxResults);
    // The kept count is tested, not the total, so a broad search with a small enough maxResults
    // still gets its data.
    if (wantDocData && outcome.kept > kMaxAnswerDocuments) {
        outcome.tooManyWithData = true;
        outcome.error = kSearchErrorTooBroad;
        return outcome;
    }
    StartTextAnswer(text, WimbrelProtocol::foundDocuments, tag);
    text.Open(WimbrelProtocol::defaultData);
    text.AddString(WimbrelProtocol::locationType, WimbrelProtocol::locationTypeFile);
    text.Close();
    std::vector<int> ids;
    std::vector<float> ranks;
    // The two lists run in parallel: the rank at an index belongs to the document number at the
    // same index.
    for (size_t i = 0; i < outcome.kept; ++i) {
        ids.push_back(found[i].docID);
        ranks.push_back(found[i].rank);
    }
    WriteResultList(ids, &ranks, wantDocData, text);
    if (outcome.total > outcome.kept)
        text.AddInt(WimbrelProtocol::lowRelevanceDocsCount, static_cast<int>(outcome.total - outcome.kept));
    return outcome;
}

// Answers with the records of the documents asked for. There are no ranks outside a search, so
// each result is written with rank -1.
void Indexer::GetDocData(int tag, const std::vector<int>& docIDs, WimbrelServer* session)
{
    XMLTextWriter text;
    StartTextAnswer(text, WimbrelProtocol::documentsData, tag);
    // The location type of the search answer, so that rows asked again keep
    // the location group their first data gave them.
    text.Open(WimbrelProtocol::defaultData);
    text.AddString(WimbrelProtocol::locationType, WimbrelProtocol::locationTypeFile);
    text.Close();
    PrepareResultList(docIDs, nullptr, true, text);
    Reply(session, text);
}

void Indexer::StartTextAnswer(XMLTextWriter& out, const char* answerName, int tag)
{
    IndexSearch::StartTextAnswer(out, answerName, tag);
}

// Opens two nested elements and leaves both open: callers add their content inside, and Reply
// takes the text through Finish.
void IndexSearch::StartTextAnswer(XMLTextWriter& out, const char* answerName, int tag)
{
    out.Open(WimbrelProtocol::wimbrelQueryResult);
    out.Open(answerName);
    out.AddInt(WimbrelProtocol::tag, tag);
}

void Indexer::PrepareResultList(const std::vector<int>& docIDs, const std::vector<float>* ranks, bool withData,
                                XMLTextWriter& out)
{
    IndexSearch(*mEngine, mDocData, mHomePath).WriteResultList(docIDs, ranks, withData, out);
}

void IndexSearch::WriteResultList(const std::vector<int>& docIDs, const std::vector<float>* ranks, bool withData,
                                  XMLTextWriter& out) const
{
    // A missing rank list, or one shorter than the documents, gives -1 instead of a read past its
    // end.
    auto rankAt = [&](size_t i) { return ranks && i < ranks->size() ? (*ranks)[i] : -1.0f; };
    if (!withData) {
        for (size_t i = 0; i < docIDs.size(); ++i)
            mDocData.WriteResult(docIDs[i], rankAt(i), nullptr, 0, out, mHomePath);
        return;
    }
    // All records in one engine call.
    std::string records;
    // Record i lies between offsets i and i + 1, so there must be one offset more than documents.
    // Offsets 0, 120, 120, 300 mean records of 120, 0 and 180 bytes.
    std::vector<size_t> offsets;
    mEngine.GetDocDataList(docIDs, records, offsets);
    // Tags of a Document around its record's texts: about 300 bytes.
    constexpr size_t kDocumentTagBytes = 320;
    // An estimate that saves regrowing the text: 100 documents with 50000 bytes of records reserve
    // 82000 bytes.
    out.Reserve(records.size() + docIDs.size() * kDocumentTagBytes);
    for (size_t i = 0; i < docIDs.size(); ++i) {
        const size_t size = offsets[i + 1] - offsets[i];
        // A document with an empty record is still written, with a null record as in a list
        // without data. The pointer leads into records, which must stay unchanged during the loop.
        const char* record = size > 0 ? records.data() + offsets[i] : nullptr;
        mDocData.WriteResult(docIDs[i], rankAt(i), record, static_cast<unsigned>(size), out, mHomePath);
    }
}

// Reads the document's record just to learn its path, then passes the request on with its session
// and tag. A document without a record or path is answered here.
void Indexer::GetDocContent(int tag, int docID, WimbrelServer* session)
{
    const int size = mEngine->GetDocDataSize(docID);
    std::string record(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0)
        mEngine->GetDocData(docID, &record[0], size);
    DocDataFields fields;
    mDocData.ExtractDocData(record.data(), size, fields);
    const std::string path = fields.mPath ? fields.mPath : "";
    if (path.empty()) {
        // Nothing to extract: an empty content at once.
        mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::documentContent);
        XMLHelper::AddInt(answer, WimbrelProtocol::tag, tag);
        Reply(session, answer);
        return;
    }
    RequestDocContent(session, tag, path);
}

