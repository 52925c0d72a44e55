#pragma once
// The search of an open index as culler answers it, shared by culler and by
// the direct read-only search of a tool (ReadOnlyIndex): the same engine
// queries, limits, ranking and answer text (a foundDocuments answer).
//
// ReadOnlyIndex opens an index's file set read-only (nothing on disk
// changes) with its settings, for a search while no culler holds the index.

#include <memory>
#include <string>
#include <vector>

#include "engine/wimbrel.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/docdata.h"
#include "indexer/searchrequest.h"

// Opens the index's file set in the folder with culler's signature, field
// count and record layout; docData gets the index's record version.
void OpenIndexFileSet(Wimbrel& engine, const std::string& indexPath, bool writable, DocDataFormat& docData,
                      WimbrelDocDataComparator* comparator, WimbrelDocDataSwapper* swapper);

class IndexSearch {
public:
    // What a search came to: error 0 when answer text was written.
    struct Outcome {
        int error = 0;
        bool ran = false;              // the engine searched
        bool cancelled = false;        // cut short by the limits
        bool tooManyWithData = false;  // kept documents with data over one answer's limit
        size_t total = 0;
        size_t kept = 0;
    };

    // withPending: the documents added and not yet merged are searched too
    // (culler's index while it indexes), read where they wait.
    IndexSearch(Wimbrel& engine, const DocDataFormat& docData, const std::string& homePath, bool withPending = false)
        : mEngine(engine), mDocData(docData), mHomePath(homePath), mWithPending(withPending)
    {
    }

    // Searches and, when it ran within the limits, writes the answer into
    // text. hasLocations: the index has a location (else error 2).
    Outcome Answer(int tag, const std::vector<SearchQuery>& queries, bool hasLocations, int maxResults,
                   bool wantDocData, XMLTextWriter& text) const;
    // One Document per ID (ranks: one per ID, or null for none).
    void WriteResultList(const std::vector<int>& docIDs, const std::vector<float>* ranks, bool withData,
                         XMLTextWriter& out) const;
    // Starts the text of a query's answer: the result root, then the answer
    // element and its Tag.
    static void StartTextAnswer(XMLTextWriter& out, const char* answerName, int tag);

private:
    Wimbrel& mEngine;
    const DocDataFormat& mDocData;
    const std::string& mHomePath;
    bool mWithPending;
};

// The process its Config names as the index's running indexer, when it
// still runs; else 0.
int RunningIndexerPID(const std::string& indexPath);
// The same in parts: the index's Config as it reads (false when it does
// not), the process a Config text names (0 when none), and that process
// when it still runs (else 0).
bool ReadIndexConfig(const std::string& indexPath, std::string& text);
int NamedIndexerPID(const std::string& configText);
int RunningIndexerPID(int namedPID);

class ReadOnlyIndex {
public:
    ReadOnlyIndex();
    ~ReadOnlyIndex();
    ReadOnlyIndex(const ReadOnlyIndex&) = delete;
    ReadOnlyIndex& operator=(const ReadOnlyIndex&) = delete;

    // Opens the index of the folder read-only with its settings (Config);
    // throws as the engine does (HierarchicalException) or
    // std::runtime_error for unreadable settings.
    void Open(const std::string& indexPath);
    // The same with the Config text its caller read.
    void Open(const std::string& indexPath, const std::string& configText);
    // Whether its settings ask culler to log each query (a direct search
    // would not).
    bool LogsQueries() const { return mLogQuery; }
    // The answer culler gives a Search of one query string (the query
    // language, every field): the answer document, which the caller deletes.
    mxml_node_t* Search(const std::string& text, int maxResults, bool wantDocData);

private:
    std::unique_ptr<Wimbrel> mEngine;
    DocDataFormat mDocData;
    std::string mHomePath;
    bool mHasLocations = false;
    bool mLogQuery = false;
};
