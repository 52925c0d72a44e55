// An index opened read-only for a direct search (see indexsearch.h).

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

int RunningIndexerPID(const std::string& indexPath)
{
    std::string text;
    const CFileSpec spec(CFileSpec(indexPath, false), std::string(kConfigFileName), false);
    if (ReadSettingsFile(spec, text) != SettingsFileRead::kRead)
        return 0;
    mxml_node_t* tree = XMLHelper::LoadFromString(text.c_str());
    if (!tree)
        return 0;
    int pid = 0;
    XMLHelper::GetInt(tree, IndexConfigXML::indexerPID, pid);
    mxmlDelete(tree);
    return pid > 0 && CProcessServices::GetProcessServices()->IsProcessRunning(pid) ? pid : 0;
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
    // The settings as culler reads them, without its repairs: a file that
    // does not read is left for culler.
    std::string text;
    IndexConfig config;
    std::vector<ResumeItem> resumeList;
    const CFileSpec spec(CFileSpec(indexPath, false), std::string(kConfigFileName), false);
    if (ReadSettingsFile(spec, text) != SettingsFileRead::kRead || !ReadConfigText(text, config, resumeList))
        throw std::runtime_error("the settings of the index cannot be read");
    mHasLocations = !config.mSettings.mLocations.empty();
    mLogQuery = config.mLogQuery;
    mHomePath = CFileSpec(CBasicFileSpec::kStdHome).FullPath8bit();
    mEngine.reset(Wimbrel::New());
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
        const IndexSearch search(*mEngine, mDocData, mHomePath);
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
