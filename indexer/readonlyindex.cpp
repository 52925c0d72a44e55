// An index opened read-only for a direct search (see indexsearch.h).

#include <cstring>
#include <stdexcept>

#include "foundation/platform/filespec.h"
#include "foundation/platform/processservices.h"
#include "foundation/settings/settingsfile.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/indexsearch.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// The tag of the one search of a direct answer.
constexpr int kDirectSearchTag = 1;

}  // namespace

bool ReadIndexConfig(const std::string& indexPath, std::string& text)
{
    const CFileSpec spec(CFileSpec(indexPath, false), std::string(kConfigFileName), false);
    return ReadSettingsFile(spec, text) == SettingsFileRead::kRead;
}

int NamedIndexerPID(const std::string& configText)
{
    // An element's name is never escaped: a text without it names no
    // indexer (as most do: the running one names itself), and is not parsed.
    if (std::strstr(configText.c_str(), IndexConfigXML::indexerPID) == nullptr)
        return 0;
    mxml_node_t* tree = XMLHelper::LoadFromString(configText.c_str());
    if (!tree)
        return 0;
    int pid = 0;
    XMLHelper::GetInt(tree, IndexConfigXML::indexerPID, pid);
    mxmlDelete(tree);
    return pid;
}

int RunningIndexerPID(int namedPID)
{
    return namedPID > 0 && CProcessServices::GetProcessServices()->IsProcessRunning(namedPID) ? namedPID : 0;
}

int RunningIndexerPID(const std::string& indexPath)
{
    std::string text;
    return ReadIndexConfig(indexPath, text) ? RunningIndexerPID(NamedIndexerPID(text)) : 0;
}

ReadOnlyIndex::ReadOnlyIndex() = default;

ReadOnlyIndex::~ReadOnlyIndex()
{
    if (mEngine && mEngine->IsOpen()) {
        try {
            mEngine->Close();
        } catch (...) {
            // Nothing was written: nothing to lose.
        }
    }
}

void ReadOnlyIndex::Open(const std::string& indexPath)
{
    std::string text;
    if (!ReadIndexConfig(indexPath, text))
        throw std::runtime_error("the settings of the index cannot be read");
    Open(indexPath, text);
}

void ReadOnlyIndex::Open(const std::string& indexPath, const std::string& configText)
{
    // The settings as culler reads them, without its repairs: a file that
    // does not read is left for culler.
    IndexConfig config;
    std::vector<ResumeItem> resumeList;
    if (!ReadConfigText(configText, config, resumeList))
        throw std::runtime_error("the settings of the index cannot be read");
    mHasLocations = !config.mSettings.mLocations.empty();
    mLogQuery = config.mLogQuery;
    mHomePath = CFileSpec(CBasicFileSpec::kStdHome).FullPath8bit();
    mEngine.reset(Wimbrel::New());
    // One search: nothing is kept for a next one.
    mEngine->SetKeepsDocumentLists(false);
    OpenIndexFileSet(*mEngine, indexPath, false, mDocData, &mDocData, &mDocData);
}

mxml_node_t* ReadOnlyIndex::Search(const std::string& text, int maxResults, bool wantDocData)
{
    // The request goes through its text, as culler receives it.
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::search);
    XMLHelper::AddInt(element, WimbrelProtocol::tag, kDirectSearchTag);
    mxml_node_t* query = XMLHelper::AddElement(element, WimbrelProtocol::query);
    XMLHelper::AddString(query, WimbrelProtocol::string, text, true);
    XMLHelper::AddInt(element, WimbrelProtocol::maxResults, maxResults);
    XMLHelper::AddBool(element, WimbrelProtocol::wantDocData, wantDocData);
    mxml_node_t* document = XMLHelper::NewXML(element);
    std::string requestText;
    const bool saved = XMLHelper::SaveToString(document, requestText);
    mxmlDelete(document);
    mxml_node_t* received = saved ? XMLHelper::LoadFromString(requestText.c_str()) : nullptr;
    if (!received)
        throw std::runtime_error("the search request cannot be written");
    const char* rootName = mxmlGetElement(received);
    mxml_node_t* request = rootName && std::string(rootName) == WimbrelProtocol::search
                               ? received
                               : XMLHelper::GetElement(received, WimbrelProtocol::search);
    const SearchRequest parsed = ParseSearchRequest(request);
    mxmlDelete(received);

    XMLTextWriter answer;
    if (parsed.queries.empty()) {
        IndexSearch::StartTextAnswer(answer, WimbrelProtocol::foundDocuments, kDirectSearchTag);
        answer.AddInt(WimbrelProtocol::error, 0);
    } else {
        // Blocks flushed and not merged (their culler ended before its
        // merge: a crash, a full disk) hold documents too.
        const IndexSearch search(*mEngine, mDocData, mHomePath, mEngine->GetDataSizeToCommit() > 0);
        const IndexSearch::Outcome outcome =
            search.Answer(kDirectSearchTag, parsed.queries, mHasLocations, parsed.maxResults, parsed.wantDocData,
                          answer);
        if (outcome.error != 0) {
            answer = XMLTextWriter();
            IndexSearch::StartTextAnswer(answer, WimbrelProtocol::foundDocuments, kDirectSearchTag);
            answer.AddInt(WimbrelProtocol::error, outcome.error);
        }
    }
    mxml_node_t* tree = XMLHelper::LoadFromString(answer.Finish().c_str());
    if (!tree)
        throw std::runtime_error("the search answer cannot be read");
    return tree;
}
