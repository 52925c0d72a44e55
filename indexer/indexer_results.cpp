// What the crawler reports, applied to the index: file references compared
// with the stored documents, contents added (the older version removed once
// the new one is in), the pace of the walk, and a session's end with its
// commit, statistics, contents pass and orphan pruning.

#include <algorithm>
#include <ctime>
#include <memory>

#include "engine/qie.h"
#include "foundation/log/logfile.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// Whether path is folder or inside it, by whole components.
bool AtOrInside(const std::string& folder, const std::string& path)
{
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0)
        return false;
    const char slash = IsWin32Path(folder) ? '\\' : '/';
    return path.size() == folder.size() || folder.back() == slash || path[folder.size()] == slash;
}

// The folder a location that is a link leads to, as the crawler walks it;
// empty for any other.
std::string LinkedFolder(const std::string& location)
{
    try {
        CFileSpec folder(location, false);
        if (!folder.Exist() || !folder.IsAlias())
            return std::string();
        folder.ResolveAlias();
        return folder.FullPath8bit();
    } catch (...) {
        return std::string();
    }
}

// Item types whose contents a names pass leaves for a contents pass: every
// type but folders.
constexpr uint32_t kContentsPassTypes = 0x1BFFF;
constexpr unsigned kItemTypeBits = 31;
// The crawler's item type of a folder.
constexpr int kFolderItemType = 14;
// File dates count whole seconds: contents read before this many seconds
// have passed since a file's last change may change again unseen.
constexpr int64_t kRacySeconds = 2;
// Data added and not yet committed are merged once they reach this size:
// a search reads them where they wait, and merges of less cost the indexing
// more.
constexpr long long kMostPendingBytes = 4 << 20;
// Pending bytes one step of that merge takes (a millisecond or two): a
// client's request waits for one step at most, however slowly the indexer
// thread runs on a busy machine.
constexpr unsigned kMergeStepBytes = 16 << 10;

int64_t Now() { return GetDateTimeServices()->GetCurrentTime(); }

// Whether a file date is of the last kRacySeconds (a date ahead of the clock
// is not: a change would set it to now, another date).
bool Recent(int64_t date)
{
    const int64_t now = Now();
    return date > now - kRacySeconds && date <= now;
}

// Whether the file at path (link form) still has the dates its walk gave
// (reported): not when it is gone or changed since, as what was read of it
// may then not be what it holds.
bool AsReported(const std::string& path, const DocDataFields& reported)
{
    try {
        const CFileSpec file(DecodePathUTF8(LinkTextToPath(path)), false);
        return file.Exist() && RecordDate(file.GetFileModifDateUTC(), nullptr) == reported.mModificationDate &&
               RecordDate(file.GetFileAttributesModifDateUTC(), nullptr) == reported.mAttributeChangeDate;
    } catch (...) {
        return false;
    }
}

ustring ToUTF16(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

std::string ToUTF8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}

// The text before the first metadata separator.
ustring FirstValue(const ustring& text)
{
    const ustring separator(CrawlerCommand::metadataSeparator, CrawlerCommand::metadataSeparatorLength);
    const size_t at = text.find(separator);
    return at == ustring::npos ? text : text.substr(0, at);
}

std::string DateText(int date)
{
    const time_t seconds = date;
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    snprintf(text, sizeof text, "%02d/%02d/%04d at %02d:%02d:%02d UTC", parts.tm_mday, parts.tm_mon + 1,
             parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// The UTF-16 of UTF-8 texts taken in order, a span at a time (never ending
// inside a character); each text is freed once it is taken.
class UTF8Pieces : public WimbrelTextPieces {
public:
    explicit UTF8Pieces(std::vector<std::string>& texts) { mTexts.swap(texts); }

    // Whether every text converts (else none of them is to be taken).
    bool Valid() const
    {
        ustring scratch;
        for (const std::string& text : mTexts)
            for (size_t at = 0; at < text.size();) {
                const size_t end = SpanEnd(text, at, kValidSpan);
                if (!CUTFConverter::ConvertUTF8toUTF16(text.data() + at, static_cast<int>(end - at), scratch))
                    return false;
                at = end;
            }
        return true;
    }

    size_t Bytes() const
    {
        size_t bytes = 0;
        for (const std::string& text : mTexts)
            bytes += text.size();
        return bytes;
    }

    // The texts joined (for an answer that needs them whole).
    ustring Whole() const
    {
        std::string joined;
        joined.reserve(Bytes());
        for (const std::string& text : mTexts)
            joined += text;
        return ToUTF16(joined);
    }

    bool NextPiece(std::vector<unsigned short>& units, size_t most) override
    {
        while (mText < mTexts.size()) {
            std::string& text = mTexts[mText];
            if (mAt >= text.size()) {
                std::string().swap(text);
                ++mText;
                mAt = 0;
                continue;
            }
            // A span of at most `most` bytes has at most `most` units.
            const size_t end = SpanEnd(text, mAt, most);
            CUTFConverter::ConvertUTF8toUTF16(text.data() + mAt, static_cast<int>(end - mAt), mConverted);
            mAt = end;
            if (!mConverted.empty()) {
                units.insert(units.end(), mConverted.begin(), mConverted.end());
                return true;
            }
        }
        return false;
    }

private:
    static constexpr size_t kValidSpan = 1 << 20;

    // The end of a span from `at` of about `most` bytes that ends before
    // the first byte of a character.
    static size_t SpanEnd(const std::string& text, size_t at, size_t most)
    {
        const size_t longest = std::min(text.size(), at + std::max<size_t>(most, 4));
        size_t end = longest;
        while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        return end > at ? end : longest;
    }

    std::vector<std::string> mTexts;
    size_t mText = 0;
    size_t mAt = 0;
    ustring mConverted;
};

std::string ElementName(mxml_node_t* node)
{
    const char* name = node ? mxmlGetElement(node) : nullptr;
    return name ? name : "";
}

}  // namespace

void Indexer::HandleCrawlerResult(IndexerAction::Action& action)
{
    const std::string name = ElementName(action.node);
    if (name == CrawlerCommand::fileRef) {
        HierarchicalException failure;
        if (!CatchHierarchical([&] { HandleFileRef(action.node); }, failure))
            IndexWriteFailed(failure);
    } else if (name == CrawlerCommand::notRead) {
        HandleNotRead(action.node);
    } else if (name == CrawlerCommand::crawlingPaused) {
        if (mSessionRunning)
            mCrawlingPausedPending = true;
    } else if (name == CrawlerCommand::crawlingDone) {
        // A walk's end with no session started (an abort while idle) ends nothing.
        if (mSessionRunning)
            mCrawlingDonePending = true;
    } else if (name == CrawlerCommand::fileContent) {
        HandleFileContent(action.node);
    } else if (name == CrawlerCommand::fileContentPiece) {
        HandleFileContentPiece(action.node);
        return;
    }
    MergeWhenManyPending();
    if (mPendingExtracts.empty())
        SetupCrawlerExtractionTimeout();

    if (mCrawlingPausedPending && mExtractions.empty()) {
        mCrawlingPausedPending = false;
        QueueCrawlerCommand(CrawlerCommandSender::kCrawlerCommandKind,
                            mxmlNewElement(MXML_NO_PARENT, CrawlerCommand::resumeCrawling));
        if (mPendingExtracts.empty())
            SetupCrawlerExtractionTimeout();
    }
    if (mCrawlingDonePending && mExtractions.empty() && !MergeBeforeSessionEnds())
        SessionFinished();
}

bool Indexer::MergeBeforeSessionEnds()
{
    if (mMergeRunning)
        return true;
    if (!mEngine || !mEngine->IsOpen() || mDiskShort || mSessionAborted || !mCrawlQueue.FrontIsSession() ||
        mCrawlQueue.Front().aborted || mEngine->GetDataSizeToCommit() == 0)
        return false;
    // What the session changed reaches the disk whole first, its occurrence
    // buffer included (a process killed during the merge loses nothing of
    // it), and a disk without room for it is met here, before any merge.
    HierarchicalException failure;
    const bool flushed = CatchHierarchical(
        [&] {
            QueryGate::Opening open(mGate);
            RunEngineWrite([&] { mEngine->Flush(true); });
        },
        failure);
    if (!flushed)
        return false;
    RunMergePart([&] { mMergeRunning = mEngine->StartPartialCommitWithoutFlush(); });
    return mMergeRunning;
}

void Indexer::MergeWhenManyPending()
{
    // Short of disk or aborted, the session ends without merging more.
    if (mMergeRunning || !mEngine || !mEngine->IsOpen() || mDiskShort || mSessionAborted ||
        mEngine->GetDataSizeToCommit() < kMostPendingBytes)
        return;
    RunMergePart([&] { mMergeRunning = mEngine->StartPartialCommitWithoutFlush(); });
}

bool Indexer::MergeStep()
{
    if (!mMergeRunning)
        return false;
    if (!mEngine || !mEngine->IsOpen()) {
        mMergeRunning = false;
        return false;
    }
    RunMergePart([&] {
        // Short of disk or aborted, what is merged so far stays merged.
        if (mDiskShort || mSessionAborted || !mEngine->PartialCommit(kMergeStepBytes, nullptr)) {
            mMergeRunning = false;
            mEngine->StopPartialCommit();
        }
    });
    if (!mMergeRunning && mCrawlingDonePending && mExtractions.empty())
        SessionFinished();
    return true;
}

void Indexer::RunMergePart(const std::function<void()>& part)
{
    // Not thrown on: the crawler's pause and the walk's end that a result
    // may carry are still answered.
    HierarchicalException failure;
    const bool done = CatchHierarchical(
        [&] {
            QueryGate::Opening open(mGate);
            try {
                RunEngineWrite(part);
            } catch (...) {
                mMergeRunning = false;
                // The failure that stopped it is the one to report.
                HierarchicalException ignored;
                CatchHierarchical([&] { mEngine->StopPartialCommit(); }, ignored);
                throw;
            }
        },
        failure);
    if (!done)
        BackgroundWriteFailed(failure);
}

void Indexer::RunEngineWrite(const std::function<void()>& work)
{
    if (mRequestRunner)
        mRequestRunner->Run(work);
    else
        work();
}

void Indexer::SessionFinished()
{
    if (mBatchDepth > 0) {
        mEngine->StopBatchSession();
        --mBatchDepth;
    }
    mCrawlingDonePending = false;
    // A failed write still ends the session, so that the queue goes on: for
    // lack of room it ends as cut short by the disk (walked again later).
    HierarchicalException failure;
    bool failed = !CatchHierarchical(
        [&] {
            QueryGate::Opening open(mGate);
            RunEngineWrite([&] { mEngine->Flush(true); });
        },
        failure);
    if (failed && IsWriteShortage(failure)) {
        IndexWriteFailed(failure);
        failed = false;
    } else if (failed && !IsDamagedIndex(failure)) {
        // Nothing more is stored until the index is opened again: the
        // session ends cut short, to be walked again.
        IndexWritesLost(failure);
        failed = false;
    }
    const bool progress = mLog->mDetailMask & kLogProgress;
    auto duration = [this](const char* format) {
        const long long seconds = Now() - mSessionStart;
        mLog->TimedLog(format, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                       static_cast<int>(seconds % 60), static_cast<int>(seconds));
    };
    if (progress)
        duration("Indexing done in %02d:%02d:%02d (%d seconds)\n");
    if (!failed && mCrawlQueue.FrontIsSession() && !mCrawlQueue.Front().aborted) {
        if (progress)
            mLog->TimedLog("Committing...\n");
        bool committed = false;
        failed = !CatchHierarchical([&] { committed = Commit(); }, failure);
        if (committed)
            mWritesLostSaid = false;
        if (progress && committed) {
            mLog->TimedLog("...Done\n");
            duration("Indexing + commit done in %02d:%02d:%02d (%d seconds)\n");
        }
    }
    if (failed && mCrawlQueue.FrontIsSession()) {
        // Nothing of it is pruned or counted.
        mCrawlQueue.Front().aborted = true;
        mSessionAborted = true;
    }
    TerminateCrawlerSession();
    CheckCrawlerQueue();
    SetupCrawlerExtractionTimeout();
    QuitAfterUpdateOnLaunch();
    if (failed)
        throw failure;
}

void Indexer::HandleFileRef(mxml_node_t* node)
{
    if (!CheckAvailbleDiskSpace(false, false) || mSessionAborted || !mSessionRunning)
        return;
    std::string path;
    XMLHelper::DateTime modified = 0, attributes = 0;
    int64_t size = 0;
    int itemType = 0;
    if (!XMLHelper::GetString(node, CrawlerCommand::fileRefPath, path, true) ||
        !XMLHelper::GetDateTime(node, CrawlerCommand::fileRefModifDate, modified) ||
        !XMLHelper::GetDateTime(node, CrawlerCommand::fileRefAttribDate, attributes) ||
        !XMLHelper::GetInt64(node, CrawlerCommand::fileRefSize, size) ||
        !XMLHelper::GetInt(node, CrawlerCommand::fileRefItemType, itemType) || path.empty())
        return;
    mLastReportedPath = path;
    const CrawlerQueueElem& session = mCrawlQueue.Front();
    bool visible = true, extractable = true;
    unsigned label = 0;
    XMLHelper::GetBool(node, CrawlerCommand::fileRefVisible, visible);
    XMLHelper::GetUInt(node, CrawlerCommand::fileRefLabel, label);
    XMLHelper::GetBool(node, CrawlerCommand::fileRefExtractable, extractable);

    const uint32_t types = session.location.mFileTypes;
    if (extractable && types != 0 && !(types & (1u << (static_cast<unsigned>(itemType) & kItemTypeBits))))
        extractable = false;
    std::vector<ustring>& ignored = mConfig.mSettings.mIgnoredFiles;
    const auto ignoredEntry =
        extractable ? std::find(ignored.begin(), ignored.end(), ToUTF16(path)) : ignored.end();
    // Blacklisted: its name is indexed or updated, never its contents (unless
    // it changed since, see below).
    const bool blacklisted = ignoredEntry != ignored.end();
    if (blacklisted)
        extractable = false;
    ++mItemsSeen;
    if (extractable)
        ++mExtractableSeen;

    // Dates beyond the record's 32 bits are kept at its limit.
    bool clampedModified = false, clampedAttributes = false;
    DocDataFields fields;
    fields.mPath = path.c_str();
    fields.mModificationDate = RecordDate(modified, &clampedModified);
    fields.mAttributeChangeDate = RecordDate(attributes, &clampedAttributes);
    fields.mFileSize = size < 0 ? 0 : size;
    fields.mItemType = static_cast<unsigned>(itemType);
    fields.mContentsIndexed = false;
    fields.mVisible = visible;
    fields.mLabel = label & kDocDataLabelMask;
    if (clampedModified || clampedAttributes)
        mLog->TimedLog("date of %s does not fit the index record; kept as %s\n", path.c_str(),
                       DateText(clampedModified ? fields.mModificationDate : fields.mAttributeChangeDate).c_str());
    if (mLog->mDetailMask & kLogNewDocument)
        mLog->Log("%s, modified on %s\n", path.c_str(), DateText(fields.mModificationDate).c_str());
    DocData record;
    mDocData.AllocDocData(fields, record);

    int docID = 0;
    const bool found = mEngine->SearchDocData(docID, const_cast<char*>(record.Data()), record.Size(), true);
    bool changed = false;
    bool storedContentsIndexed = false;
    DocData stored;
    DocDataFields storedFields;
    if (found) {
        const int storedSize = mEngine->GetDocDataSize(docID);
        stored.mData.resize(static_cast<size_t>(std::max(storedSize, 0)));
        if (storedSize > 0)
            mEngine->GetDocData(docID, stored.mData.data(), storedSize);
        mDocData.ExtractDocData(stored, storedFields);
        storedContentsIndexed = storedFields.mContentsIndexed;
        changed = storedFields.mModificationDate != fields.mModificationDate;
        if (mDocData.AtLeast(2, 2) && !mConfig.mIgnoreAttributesModificationDate &&
            storedFields.mAttributeChangeDate != fields.mAttributeChangeDate)
            changed = true;
        // A blacklisted file whose contents changed since it was last seen is
        // tried again.
        if (blacklisted && storedFields.mModificationDate != fields.mModificationDate) {
            mLog->TimedLog("%s has changed since the crawler died on it; its contents are tried again\n",
                           path.c_str());
            ignored.erase(ignoredEntry);
            mBlacklistUpdated = true;
            extractable = true;
            ++mExtractableSeen;
        }
    }

    const bool trace = mLog->mDetailMask & kLogNewDocument;
    const int phase = session.phase;
    // A file is counted once, by the walk that indexes it whole: a pass over
    // names leaves a file with contents to the pass over contents, and a
    // file whose contents an earlier, interrupted run never read counts as
    // added by the run that reads them.
    const bool contentsLater = extractable && phase == PhaseNames && (!found || changed || !storedContentsIndexed);
    DocExtraction::Counted counted = DocExtraction::Counted::kNone;
    if (itemType != kFolderItemType && !contentsLater) {
        if (!found)
            counted = DocExtraction::Counted::kAdded;
        else if (changed)
            counted = DocExtraction::Counted::kChanged;
        else if (extractable && !storedContentsIndexed && !storedFields.mContentsUnsettled)
            counted = DocExtraction::Counted::kAdded;
    }
    if (counted == DocExtraction::Counted::kAdded)
        ++mFilesAdded;
    else if (counted == DocExtraction::Counted::kChanged)
        ++mFilesChanged;
    bool queued = false;
    auto queueExtraction = [&] {
        SendExtractCommand(path, false);
        if (trace)
            mLog->Log("  queuing document extraction %s (position %d)\n", path.c_str(),
                      static_cast<int>(mExtractions.size()));
        DocExtraction extraction;
        extraction.existing = found;
        extraction.docID = docID;
        extraction.racy = Recent(fields.mModificationDate) || Recent(fields.mAttributeChangeDate);
        extraction.counted = counted;
        extraction.docData = std::move(record);
        mExtractions.push_back(std::move(extraction));
        queued = true;
    };
    auto indexName = [&] {
        AddToIndex(path, ContentsRead::kNone, ustring(), ustring(), ustring(), ustring(), ustring(), std::string(),
                   ustring(), ustring(), record);
    };
    if (!found) {
        if (!extractable) {
            if (trace)
                mLog->Log("  new document, indexing name\n");
            indexName();
        } else if (phase == PhaseNames) {
            if (trace)
                mLog->Log("  new document, indexing name\n  contents will be indexed on phase 2\n");
            indexName();
            ++mItemsNextPhase;
        } else {
            if (trace)
                mLog->Log("  new document, will soon extract contents\n");
            queueExtraction();
        }
    } else if (!extractable) {
        if (changed) {
            if (trace)
                mLog->Log("  document changed, but content not indexable, updating modification date\n");
            storedFields.mModificationDate = fields.mModificationDate;
            storedFields.mAttributeChangeDate = fields.mAttributeChangeDate;
            storedFields.mFileSize = fields.mFileSize;
            DocData updated;
            mDocData.AllocDocData(storedFields, updated);
            mEngine->SetDocData(docID, updated.Data(), updated.Size());
        }
    } else if (changed || !storedContentsIndexed) {
        if (phase == PhaseNames) {
            if (trace)
                mLog->Log("  contents will be indexed on phase 2\n");
            ++mItemsNextPhase;
        } else {
            if (trace)
                mLog->Log("  document changed, will soon extract contents\n");
            queueExtraction();
        }
    }
    // Met by the walk: kept by the pruning. A document waiting for its new
    // contents is kept too, so that an answer that never comes loses nothing.
    if (found && mPruneOrphans && !mPruningBlocked)
        mSeenDocs.push_back(docID);
    (void)queued;
    if (mIndexState == kIndexStateNames || mIndexState == kIndexStateUpdate)
        ++mItemsDone;
}

void Indexer::HandleNotRead(mxml_node_t* node)
{
    std::string path;
    if (!XMLHelper::GetString(node, CrawlerCommand::notReadPath, path, true) || path.empty())
        return;
    // Sent just ahead of an empty answer for that file. The walk's read of
    // it keeps what the index holds, whether the answer is to the walk or
    // to a client's read (a preview) asked before it: answers are taken for
    // the walk's first, by path.
    for (DocExtraction& extraction : mExtractions) {
        DocDataFields fields;
        mDocData.ExtractDocData(extraction.docData, fields);
        if (path == fields.mPath) {
            extraction.unread = true;
            break;
        }
    }
    if (mSessionAborted || !mSessionRunning || !mPruneOrphans || mPruningBlocked || !mCrawlQueue.FrontIsSession())
        return;
    // Only what the session walks is kept: under its folder as given, or
    // under the folder its link leads to, which the crawler walks.
    const std::string location = ToUTF8(WalkedForm(mCrawlQueue.Front().location.mPath));
    if (!AtOrInside(location, path) && !AtOrInside(LinkedFolder(location), path)) {
        mLog->TimedLog("%s, which the crawler could not read now, is not in the folder walked; nothing kept for it\n",
                       path.c_str());
        return;
    }
    // Not read now, for a reason that may pass: what the index holds at and
    // inside the path is kept by the pruning, as it was.
    const size_t before = mSeenDocs.size();
    HierarchicalException failure;
    if (!CatchHierarchical([&] { GetDocsAtAndInsidePath(ToUTF16(path), mSeenDocs); }, failure)) {
        // Not known what to keep: this update removes nothing.
        LogException(failure);
        mPruningBlocked = true;
        return;
    }
    mLog->TimedLog("%s could not be read by the crawler now; its %d documents in the index are kept as they were\n",
                   path.c_str(), static_cast<int>(mSeenDocs.size() - before));
}

void Indexer::HandleFileContentPiece(mxml_node_t* node)
{
    std::string path;
    if (!XMLHelper::GetString(node, CrawlerCommand::fileContentPath, path, true))
        return;
    if (path != mContentPiecesPath) {
        // Pieces of an answer that never came are dropped.
        mContentPieces.clear();
        mContentPiecesBytes = 0;
        mContentPiecesPath = path;
    }
    std::string text;
    XMLHelper::GetString(node, CrawlerCommand::fileContentContent, text, false);
    if (mContentPiecesBytes + text.size() > kMaxXMLDecompressedSize) {
        if (mLog->mDetailMask & kLogNewDocument)
            mLog->Log("  content of %s cut at %zu bytes\n", path.c_str(), mContentPiecesBytes);
        return;
    }
    mContentPiecesBytes += text.size();
    mContentPieces.push_back(std::move(text));
}

void Indexer::HandleFileContent(mxml_node_t* node)
{
    const bool diskFine = CheckAvailbleDiskSpace(false, false);
    std::string path;
    if (!XMLHelper::GetString(node, CrawlerCommand::fileContentPath, path, true))
        return;
    // The pieces sent ahead of this content, if any: they are its start.
    std::vector<std::string> pieces;
    if (path == mContentPiecesPath)
        pieces.swap(mContentPieces);
    mContentPieces.clear();
    mContentPiecesPath.clear();
    mContentPiecesBytes = 0;
    ustring content, title, people, keywords, other, tags, displayName;
    std::string language;
    XMLHelper::DateTime date = 0;
    // The content stays UTF-8 and goes to the engine a piece at a time: the
    // tree's text and a whole UTF-16 copy are never held together.
    std::unique_ptr<UTF8Pieces> contentPieces;
    auto readTexts = [&] {
        {
            std::string text;
            XMLHelper::GetString(node, CrawlerCommand::fileContentContent, text, false);
            XMLHelper::Delete(node, CrawlerCommand::fileContentContent);
            pieces.push_back(std::move(text));
            contentPieces = std::make_unique<UTF8Pieces>(pieces);
            if (!contentPieces->Valid())
                contentPieces.reset();
        }
        XMLHelper::GetString(node, CrawlerCommand::fileContentTitle, title, true);
        XMLHelper::GetString(node, CrawlerCommand::fileContentPeople, people, true);
        XMLHelper::GetString(node, CrawlerCommand::fileContentKeywords, keywords, true);
        XMLHelper::GetString(node, CrawlerCommand::fileContentOtherMetadata, other, true);
        XMLHelper::GetString(node, CrawlerCommand::fileContentTags, tags, true);
        XMLHelper::GetDateTime(node, CrawlerCommand::fileContentDate, date);
        XMLHelper::GetString(node, CrawlerCommand::fileContentLanguage, language, true);
        XMLHelper::GetString(node, CrawlerCommand::fileContentDisplayName, displayName, true);
    };
    auto answered = [&](bool forClient) {
        const auto it = std::find_if(mPendingExtracts.begin(), mPendingExtracts.end(), [&](const PendingExtract& p) {
            return p.forClient == forClient && p.path == path;
        });
        if (it != mPendingExtracts.end()) {
            const bool wasHead = it == mPendingExtracts.begin();
            mPendingExtracts.erase(it);
            if (wasHead || mPendingExtracts.empty())
                SetupCrawlerExtractionTimeout();
        }
    };

    size_t position = 0;
    for (; position < mExtractions.size(); ++position) {
        DocDataFields fields;
        mDocData.ExtractDocData(mExtractions[position].docData, fields);
        if (path == fields.mPath)
            break;
    }
    if (position < mExtractions.size()) {
        DocExtraction& extraction = mExtractions[position];
        if (mLog->mDetailMask & kLogDocumentAdded)
            mLog->Log("  adding to index %s\n", path.c_str());
        HierarchicalException failure;
        bool added = true;
        if (extraction.unread && extraction.existing) {
            // Its record keeps its former dates: the next walk reads it, and
            // counts it then.
            mLog->TimedLog("%s could not be read by the crawler now; kept in the index as it was\n", path.c_str());
            if (extraction.counted == DocExtraction::Counted::kAdded)
                --mFilesAdded;
            else if (extraction.counted == DocExtraction::Counted::kChanged)
                --mFilesChanged;
        } else if (!mSessionAborted && diskFine) {
            {
                // The texts are taken out of the crawler's answer (a large
                // content checked whole) touching nothing a query reads.
                QueryGate::Opening open(mGate);
                readTexts();
            }
            if (date != 0) {
                DocDataFields fields;
                mDocData.ExtractDocData(extraction.docData, fields);
                const std::string pathCopy = fields.mPath;
                fields.mPath = pathCopy.c_str();
                fields.mDocumentDate = RecordDate(date, nullptr);
                DocData dated;
                mDocData.AllocDocData(fields, dated);
                extraction.docData = std::move(dated);
            }
            // A file that changed or went away while it was read (a read
            // that failed) is read again by the next run.
            DocDataFields reported;
            mDocData.ExtractDocData(extraction.docData, reported);
            const bool settled = !extraction.racy && !extraction.unread && AsReported(path, reported);
            added = CatchHierarchical(
                [&] {
                    AddToIndex(path, settled ? ContentsRead::kIndexed : ContentsRead::kUnsettled, title,
                               content, people, keywords, other, language, tags, displayName, extraction.docData,
                               contentPieces.get(), contentPieces ? contentPieces->Bytes() : 0,
                               extraction.existing ? extraction.docID : -1);
                },
                failure);
            if (added && mIndexState == kIndexStateContents)
                ++mItemsDone;
        }
        // Answered, even when the add failed: the walk waits for no answer that
        // will never come.
        mExtractions.erase(mExtractions.begin() + static_cast<long>(position));
        if (mLog->mDetailMask & kLogNewDocument)
            mLog->Log("  unqueuing document extraction %s (position %d, size remaining=%d)\n", path.c_str(),
                      static_cast<int>(position), static_cast<int>(mExtractions.size()));
        answered(false);
        if (!added)
            IndexWriteFailed(failure);
        return;
    }
    const auto query = std::find_if(mContentQueries.begin(), mContentQueries.end(),
                                    [&](const ContentQuery& q) { return q.path == path; });
    if (query == mContentQueries.end())
        return;
    {
        QueryGate::Opening open(mGate);
        readTexts();
        if (contentPieces)
            content = contentPieces->Whole();
        contentPieces.reset();
    }
    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::documentContent);
    XMLHelper::AddInt(answer, WimbrelProtocol::tag, query->tag);
    XMLHelper::AddString(answer, WimbrelProtocol::content, content, true);
    XMLHelper::AddString(answer, WimbrelProtocol::title, title, true);
    XMLHelper::AddString(answer, WimbrelProtocol::people, people, true);
    XMLHelper::AddString(answer, WimbrelProtocol::keywords, keywords, true);
    XMLHelper::AddString(answer, WimbrelProtocol::otherMetadata, other, true);
    XMLHelper::AddString(answer, WimbrelProtocol::language, language, true);
    XMLHelper::AddString(answer, WimbrelProtocol::tags, tags, true);
    XMLHelper::AddString(answer, WimbrelProtocol::displayName, displayName, true);
    WimbrelServer* session = query->session;
    mContentQueries.erase(query);
    Reply(session, answer);
    answered(true);
}

void Indexer::AddToIndex(const std::string& path, ContentsRead contents, const ustring& title, const ustring& content,
                         const ustring& people, const ustring& keywords, const ustring& otherMetadata,
                         const std::string& language, const ustring& tags, const ustring& displayName,
                         const DocData& record, WimbrelTextPieces* contentPieces, size_t contentBytes,
                         int replacedDocID)
{
    const ustring path16 = ToUTF16(path);
    const unsigned short separator = IsWin32Path(path16) ? '\\' : '/';
    ustring fileName, containerName;
    ExtractFileNameAndContainerName(path16, fileName, containerName, separator);
    if (mLog->mDetailMask & kLogAddingBlock)
        mLog->Log("Adding:\n    content=%d bytes\n    title=%s\n    container=%s\n    people=%s\n    keywords=%s\n"
                  "    other metadata=%s\n    tags=%s\n",
                  static_cast<int>(contentPieces ? contentBytes : ToUTF8(content).size()), ToUTF8(title).c_str(),
                  ToUTF8(containerName).c_str(),
                  ToUTF8(people).c_str(), ToUTF8(keywords).c_str(), ToUTF8(otherMetadata).c_str(),
                  ToUTF8(tags).c_str());
    const ustring* texts[] = {&content, &fileName, &containerName, &people, &keywords, &otherMetadata, &title, &tags};
    const unsigned short* fieldTexts[8];
    int fieldLengths[8];
    for (int i = 0; i < 8; ++i) {
        fieldTexts[i] = texts[i]->c_str();
        fieldLengths[i] = static_cast<int>(texts[i]->size());
    }
    WimbrelTextPieces* fieldPieces[8] = {contentPieces};
    DocDataFields fields;
    mDocData.ExtractDocData(record, fields);
    const std::string storedPath = fields.mPath;
    const std::string storedTitle = ToUTF8(FirstValue(title));
    const std::string storedAuthor = ToUTF8(FirstValue(people));
    const std::string storedTags = ToUTF8(tags);
    const std::string storedDisplayName = ToUTF8(displayName);
    fields.mPath = storedPath.c_str();
    fields.mTitle = storedTitle.c_str();
    fields.mAuthor = storedAuthor.c_str();
    fields.mContentsIndexed = contents == ContentsRead::kIndexed;
    fields.mContentsUnsettled = contents == ContentsRead::kUnsettled;
    fields.mLanguage = language.c_str();
    fields.mTags = storedTags.c_str();
    fields.mDisplayName = storedDisplayName.c_str();
    DocData stored;
    mDocData.AllocDocData(fields, stored);
    int docID = 0;
    {
        QueryGate::Opening open(mGate);
        // Its words are found before the engine is held, which then only
        // takes them in, in parts with searches between them.
        const std::unique_ptr<WimbrelPreparedDoc> prepared =
            mEngine->PrepareDoc(fieldTexts, fieldLengths, fieldPieces);
        RunEngineWrite([&] {
            docID = mEngine->AddPreparedDocUnseen(*prepared);
            // A search sees the document with its record, or not at all; and
            // the new version and the old one's removal as one, never missing,
            // never twice. A failure before it is shown leaves it unseen (and
            // flushed as removed).
            WimbrelHold hold(*mEngine);
            mEngine->SetDocData(docID, stored.Data(), stored.Size());
            if (replacedDocID >= 0)
                mEngine->RemoveDoc(replacedDocID);
            mEngine->ShowDoc(docID);
        });
    }
    if (mPruneOrphans && !mPruningBlocked && mSessionRunning)
        mSeenDocs.push_back(docID);
}

bool Indexer::Commit()
{
    try {
        QueryGate::Opening open(mGate);
        RunEngineWrite([&] { mEngine->Commit(nullptr); });
        return true;
    } catch (const HierarchicalException& e) {
        if (IsDamagedIndex(e))
            throw;
        // Too little space (or no descriptor left): the disk-short state, and
        // the session ends aborted. Any other failure leaves the engine
        // storing nothing until the index is opened again.
        if (IsWriteShortage(e))
            IndexWriteFailed(e);
        else
            IndexWritesLost(e);
        return false;
    }
}

void Indexer::TerminateCrawlerSession()
{
    // Shown on while a compaction ends the update.
    const int sessionState = mIndexState;
    const int itemsDone = mItemsDone;
    const int itemsTotal = mItemsTotal;
    const bool aborted = mSessionAborted;
    const bool abortedForDiskSpace = mAbortedForDiskSpace;
    mSessionAborted = false;
    mAbortedForDiskSpace = false;
    mSessionRunning = false;
    mWalkDeaths = 0;
    mWalkDeathPoint.clear();
    if (mCrawlQueue.Empty())
        return;
    if (mCrawlQueue.FrontIsSession()) {
        CrawlerQueueElem& session = mCrawlQueue.Front();
        const uint32_t types = session.location.mFileTypes;
        if (session.phase == PhaseNames && !aborted && (types == 0 || (types & kContentsPassTypes))) {
            CrawlerQueueElem contents = session;
            contents.phase = PhaseContents;
            contents.resumePath.clear();
            contents.resumeProgress = 0;
            contents.aborted = false;
            mCrawlQueue.Append(contents);
        }
        if (abortedForDiskSpace) {
            // Walked again once there is space.
            CrawlerQueueElem again = session;
            again.resumePath.clear();
            again.resumeProgress = 0;
            again.aborted = false;
            again.startsUpdate = false;
            mCrawlQueue.Append(again);
        }
        mIndexState = mDiskShort ? kIndexStateDiskFull : kIndexStateIdle;
        const ustring signature = LocationSignature(session.location);
        auto info = std::find_if(mConfig.mIndexInfos.begin(), mConfig.mIndexInfos.end(),
                                 [&](const IndexInfo& i) { return i.mSignature == signature; });
        if (info == mConfig.mIndexInfos.end()) {
            IndexInfo fresh;
            fresh.mSignature = signature;
            mConfig.mIndexInfos.push_back(fresh);
            info = mConfig.mIndexInfos.end() - 1;
        }
        if (!aborted) {
            if (session.phase != PhaseContents)
                info->mNumberOfItems = mItemsSeen;
            info->mNumberOfExtractable = mExtractableSeen;
        }
        if (aborted)
            mPruneOrphans = false;
        if (mItemsSeen == 0 && !aborted) {
            const bool pathUpdateNext = mCrawlQueue.Size() > 1 &&
                                        mCrawlQueue.At(1).kind == CrawlerQueueElem::QueueUpdateEnd &&
                                        !mCrawlQueue.At(1).updatePath.empty();
            if (!pathUpdateNext && (session.pathFlags & kKeepMissingLocationFlag)) {
                CFileSpec top(ToUTF8(session.location.mPath), false);
                if (top.Exist() && (top.IsAlias() || top.IsDiskImage()))
                    mPruningBlocked = true;
                else
                    GetDocsAtAndInsidePath(session.location.mPath, mSeenDocs);
            }
        }
        mCrawlQueue.PopFront();
        WriteConfigFile(true);
    }
    if (!mCrawlQueue.Empty() && mCrawlQueue.Front().kind == CrawlerQueueElem::QueueUpdateEnd) {
        ustring updatePath;
        mCrawlQueue.TakeOrphanEndMarker(updatePath);
        mItemsTotal = 0;
        mItemsDone = 0;
        mItemsDoneAtStart = 0;
        if (!mPruneOrphans)
            mOrphanFilesNotPruned = false;
        if (mPruneOrphans && mPruningBlocked) {
            mPruneOrphans = false;
            mOrphanFilesNotPruned = true;
        }
        if (mPruneOrphans) {
            const bool progress = mLog->mDetailMask & kLogProgress;
            if (updatePath.empty()) {
                // The seen list may hold IDs of documents replaced since (a
                // file whose contents were added later), so the number removed
                // is read from the engine's deleted count, before and after.
                int docs = 0, deletedBefore = 0, deletedAfter = 0, words = 0;
                long long size = 0, compaction = 0;
                mEngine->Statistics(docs, deletedBefore, words, size, compaction);
                // The files among them are counted from those inside the
                // locations; any other document removed (of a location no
                // longer indexed) counts as it is.
                std::vector<int> inside;
                for (const IndexedLocation& location : mConfig.mSettings.mLocations)
                    GetDocsAtAndInsidePath(location.mPath, inside);
                const std::vector<int> orphans = Orphans(inside);
                const int files = CountFiles(orphans);
                {
                    // One operation to the queries, which go on beside it.
                    QueryGate::Opening open(mGate);
                    mEngine->RemoveAllDocsExcept(mSeenDocs);
                }
                mEngine->Statistics(docs, deletedAfter, words, size, compaction);
                const int removed = deletedAfter - deletedBefore;
                mFilesRemoved += files + std::max(0, removed - static_cast<int>(orphans.size()));
                if (progress)
                    mLog->TimedLog("Removing %d orphan documents...\n", removed);
            } else {
                std::vector<int> inside;
                GetDocsAtAndInsidePath(updatePath, inside);
                const std::vector<int> orphans = Orphans(inside);
                mFilesRemoved += CountFiles(orphans);
                if (progress)
                    mLog->TimedLog("Removing %d orphan documents...\n", static_cast<int>(orphans.size()));
                QueryGate::Opening open(mGate);
                mEngine->RemoveDocs(orphans);
            }
            if (progress)
                mLog->TimedLog("...done!\n");
            // The removals are committed with the update, not left to the next session.
            Commit();
            mPruneOrphans = false;
            mSeenDocs.clear();
            mOrphanFilesNotPruned = false;
        }
    }
    if (mCrawlQueue.Empty()) {
        HierarchicalException failure;
        bool compacting = false;
        if (!CatchHierarchical([&] { compacting = CompactBeforeUpdateEnds(); }, failure))
            LogException(failure);
        if (compacting && mIndexState == kIndexStateIdle) {
            mIndexState = sessionState;
            mItemsDone = itemsDone;
            mItemsTotal = itemsTotal;
        } else {
            mUpdateEndsWithCompaction = false;
        }
        // An update that ran through on a disk with room, all of it stored,
        // completes the index.
        if (!aborted && !mDiskShort && !mWritesLost)
            SetIncomplete(false);
        // Written now: a stop or a crash before the compaction ends must not
        // leave the update unended in the Config (the schedule waits for it).
        mLastUpdateStopDate = Now();
    }
    WriteConfigFile(true);
}

std::vector<int> Indexer::Orphans(std::vector<int> docIDs)
{
    std::sort(docIDs.begin(), docIDs.end());
    docIDs.erase(std::unique(docIDs.begin(), docIDs.end()), docIDs.end());
    std::sort(mSeenDocs.begin(), mSeenDocs.end());
    std::vector<int> orphans;
    std::set_difference(docIDs.begin(), docIDs.end(), mSeenDocs.begin(), mSeenDocs.end(),
                        std::back_inserter(orphans));
    return orphans;
}

int Indexer::CountFiles(const std::vector<int>& docIDs)
{
    if (docIDs.empty())
        return 0;
    std::string records;
    std::vector<size_t> offsets;
    mEngine->GetDocDataList(docIDs, records, offsets);
    int files = 0;
    for (size_t i = 0; i < docIDs.size(); ++i) {
        DocData record;
        record.mData.assign(records.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                            records.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
        DocDataFields fields;
        mDocData.ExtractDocData(record, fields);
        if (static_cast<int>(fields.mItemType) != kFolderItemType)
            ++files;
    }
    return files;
}

void Indexer::GetDocsAtAndInsidePath(const ustring& path, std::vector<int>& docIDs)
{
    std::string path8 = ToUTF8(WalkedForm(path));
    DocDataFields key;
    key.mPath = path8.c_str();
    key.mVisible = true;
    DocData record;
    mDocData.AllocDocData(key, record);
    std::vector<int> exact;
    mEngine->SearchDocData(exact, const_cast<char*>(record.Data()), record.Size(), true);

    if (path8.empty() || path8.back() != (IsWin32Path(path8) ? '\\' : '/'))
        path8 += IsWin32Path(path8) ? '\\' : '/';
    key.mPath = path8.c_str();
    mDocData.AllocDocData(key, record);
    // The engine's search empties its list: gather apart and append, so that
    // what the caller collected before (the seen documents) stays.
    std::vector<int> inside;
    mDocData.SetPrefixMode(true);
    try {
        mEngine->SearchDocData(inside, const_cast<char*>(record.Data()), record.Size(), true);
    } catch (...) {
        mDocData.SetPrefixMode(false);
        throw;
    }
    mDocData.SetPrefixMode(false);
    docIDs.insert(docIDs.end(), inside.begin(), inside.end());
    docIDs.insert(docIDs.end(), exact.begin(), exact.end());
}
