// The indexer's state in the index's "Config" file: the parts the running
// indexer keeps there (its process identifier while it runs, the update
// dates, the indexer options). Elements it does not handle are kept as read.

#include <mxml.h>

#include "foundation/net/xmlhelper.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/processservices.h"
#include "indexer/indexer.h"

namespace {

constexpr char kConfigFileName[] = "Config";
constexpr char kConfigRoot[] = "Config";
constexpr char kIndexerPID[] = "IndexerPID";
constexpr char kIndexSettings[] = "IndexSettings";
constexpr char kUpdate[] = "Update";
constexpr char kUpdateEnabled[] = "Enabled";
constexpr char kUpdateDay[] = "Day";
constexpr char kUpdateHour[] = "Hour";
constexpr char kUpdateMinute[] = "Minute";
constexpr char kIndexState[] = "IndexState";
constexpr char kLastUpdateStartDate[] = "LastUpdateStartDate";
constexpr char kLastUpdateStopDate[] = "LastUpdateStopDate";
constexpr char kIndexerOptions[] = "IndexerOptions";
constexpr char kLogQuery[] = "LogQuery";
constexpr char kCrawlerPort[] = "CrawlerPort";
constexpr char kCrawlerMinTimeout[] = "CrawlerMinTimeout";
constexpr char kCrawlerMaxTimeout[] = "CrawlerMaxTimeout";
constexpr char kCrawlerTimeoutByMegabyte[] = "CrawlerTimeoutByMegabyte";
constexpr unsigned kConfigMode = 0600;

CFileSpec ConfigSpec(const std::string& indexPath)
{
    return CFileSpec(CFileSpec(indexPath, false), std::string(kConfigFileName), false);
}

// The Config document of the index folder, or a new one; the caller deletes it.
mxml_node_t* LoadConfig(const std::string& indexPath)
{
    const std::string path = ConfigSpec(indexPath).FullPath8bit();
    FILE* file = fopen(path.c_str(), "rb");
    std::string text;
    if (file) {
        char buffer[8192];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        fclose(file);
    }
    mxml_node_t* document = text.empty() ? nullptr : XMLHelper::LoadFromString(text.c_str());
    if (document) {
        mxml_node_t* root = mxmlFindElement(document, document, kConfigRoot, nullptr, nullptr, MXML_DESCEND_FIRST);
        if (root)
            return document;
        mxmlDelete(document);
    }
    if (!text.empty()) {
        // Kept aside rather than overwritten: nothing is dropped silently.
        const std::string aside = path + ".damaged";
        rename(path.c_str(), aside.c_str());
    }
    return XMLHelper::NewXML(mxmlNewElement(MXML_NO_PARENT, kConfigRoot));
}

mxml_node_t* ConfigRoot(mxml_node_t* document)
{
    return mxmlFindElement(document, document, kConfigRoot, nullptr, nullptr, MXML_DESCEND_FIRST);
}

}  // namespace

void Indexer::ReadConfigFile()
{
    mxml_node_t* document = LoadConfig(mIndexPath);
    mxml_node_t* root = ConfigRoot(document);
    mxml_node_t* settings = XMLHelper::GetElement(root, kIndexSettings);
    if (mxml_node_t* update = settings ? XMLHelper::GetElement(settings, kUpdate) : nullptr) {
        XMLHelper::GetBool(update, kUpdateEnabled, mSchedule.enabled);
        XMLHelper::GetInt(update, kUpdateDay, mSchedule.day);
        XMLHelper::GetInt(update, kUpdateHour, mSchedule.hour);
        XMLHelper::GetInt(update, kUpdateMinute, mSchedule.minute);
    }
    if (mxml_node_t* state = XMLHelper::GetElement(root, kIndexState)) {
        XMLHelper::GetConditionalDateTime(state, kLastUpdateStartDate, mLastUpdateStartDate);
        XMLHelper::GetConditionalDateTime(state, kLastUpdateStopDate, mLastUpdateStopDate);
    }
    if (mxml_node_t* options = XMLHelper::GetElement(root, kIndexerOptions)) {
        XMLHelper::GetBool(options, kLogQuery, mLogQuery);
        int port = 0;
        if (XMLHelper::GetInt(options, kCrawlerPort, port) && port > 0 && port <= 65535) {
            mCrawlerPort = static_cast<uint16_t>(port);
            mFixedCrawlerPort = true;
        }
    }
    mxmlDelete(document);
}

void Indexer::WriteConfigFile(bool running)
{
    mxml_node_t* document = LoadConfig(mIndexPath);
    try {
        mxml_node_t* root = ConfigRoot(document);
        XMLHelper::Delete(root, kIndexerPID);
        if (running) {
            mxml_node_t* pid = mxmlNewElement(MXML_NO_PARENT, kIndexerPID);
            mxmlNewOpaquef(pid, "%d", GetProcessServices()->GetCurrentProcess());
            mxmlAdd(root, MXML_ADD_BEFORE, MXML_ADD_TO_PARENT, pid);
        }
        mxml_node_t* state = XMLHelper::GetOrAddElement(root, kIndexState);
        XMLHelper::Delete(state, kLastUpdateStartDate);
        XMLHelper::Delete(state, kLastUpdateStopDate);
        XMLHelper::AddConditionalDateTime(state, kLastUpdateStartDate, mLastUpdateStartDate);
        XMLHelper::AddConditionalDateTime(state, kLastUpdateStopDate, mLastUpdateStopDate);
        mxml_node_t* options = XMLHelper::GetOrAddElement(root, kIndexerOptions);
        XMLHelper::SetBool(options, kLogQuery, mLogQuery);
        XMLHelper::SetInt(options, kCrawlerPort, mFixedCrawlerPort ? mCrawlerPort : 0);
        XMLHelper::SetInt(options, kCrawlerMinTimeout, mCrawlerMinTimeout);
        XMLHelper::SetInt(options, kCrawlerMaxTimeout, mCrawlerMaxTimeout);
        XMLHelper::SetInt(options, kCrawlerTimeoutByMegabyte, mCrawlerTimeoutByMegabyte);
        XMLHelper::CleanupWhiteSpace(document);
        std::string text;
        if (!XMLHelper::SaveToString(document, text))
            throw HierarchicalException(kClassXML, kWhatOther, kWhatOther, 0, static_cast<const std::string*>(nullptr));
        WriteFileReplacing(ConfigSpec(mIndexPath), text, kConfigMode, ".temp");
    } catch (...) {
        mxmlDelete(document);
        throw;
    }
    mxmlDelete(document);
}
