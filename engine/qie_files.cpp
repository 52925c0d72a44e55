// The index file set: one folder, files named base name + extension.
//
// Every file starts with a 32-byte common header, each field a 32-bit integer
// in the byte order of the machine that created the file (the magic tells
// which: 51 49 45 20 big-endian, 20 45 49 51 little-endian):
//    0 magic 'QIE '   4 file type   8 major version   12 minor version
//   16 header length (offset of the body)   20 application signature 1
//   24 application signature 2   28 stamp (raised by every complete Flush)
// Fields after it, per file (offsets from the start of the file):
//   .toc       'TOC '  1.2  56: 32 sorted word count, 36 new word count,
//              40 next document ID, 44 removed document count, 48/52 the
//              application version pair (not in 1.1); body: sorted word IDs,
//              then new word IDs (int32)
//   .words     'Word'  2.1  40: 32 image size, 36 compaction boundary (not in 1)
//   .map       'Map '  3.1  48: 32 first block size, 36 growth percentage,
//              40 last-chunk threshold, 44 map end
//   .data      'Data'  2.1  40: 32 data end (int64; int32 in version 1)
//   .holes     'Hole'  1.1  40: 32 hole log length, 36 size class count
//   .docToc    'DocT'  2.1  44: 32 record size mode, 36 entry count,
//              40 first document ID (not in 1); body: entries of 4 or 8 bytes
//   .docData   'DocD'  1.1  36: 32 record data end
//   .del       'DelD'  1.1  36: 32 count; body: IDs ascending
//   .temp      'Temp'  3.1  40: 32 temporary data size (int64; int32 in 1)
//   .docSorted 'DocS'  1.1  36: 32 count; body: IDs in comparator order
// The compaction set (.mapCpt, .dataCpt, .holesCpt, .docTocCpt,
// .docDataCpt) has the formats of its current-set twins.
//
// Beside the set, base name + ".journal" is the rollback journal of the
// changes since the last flush (journal.h), and base name + ".sums" holds the
// page sums of the cached files (cachedfile.h) and of the plain files,
// derived data written after each flush and made again when missing or
// stale. Little-endian:
//    0 magic 'QIES'   4 version 2   8 the set's stamp   12 entry count n
//   16 n entries of 24 bytes: slot (journal.h's order, 32-bit), file length
//      (64-bit), page count p (32-bit), offset of its sums (64-bit)
//   then a checksum (64-bit, FNV-1a over everything before it)
//   at each entry's offset its sums (32-bit) in groups of 1024 (the last
//   shorter), each group followed by a checksum (64-bit, FNV-1a over the
//   stamp, the slot and the group's number, 32-bit each, then its sums).
// So a read-only open reads the header and the groups of the pages it
// reads, and checks each page when first read (the plain files too).
// Version 1 (no offsets, the sums right after each entry's 16 bytes, one
// checksum over the whole file at its end) is still read, whole. A writable
// open reads and checks the plain files whole.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "engine/folderidentity.h"
#include "engine/qie.h"
#include "engine/qie_io.h"
#include "foundation/platform/folder.h"
#include "foundation/text/utfconverter.h"

using namespace qie;

namespace {

struct FileKind {
    const char* extension;
    uint32_t type;
    int major;
    int minor;
    int headerLength;
};

constexpr FileKind kToc{".toc", CQIE::kTypeTOC, 1, 2, 56};
constexpr FileKind kWords{".words", CQIE::kTypeWords, 2, 1, 40};
constexpr FileKind kMap{".map", CQIE::kTypeMap, 3, 1, 48};
constexpr FileKind kMapCpt{".mapCpt", CQIE::kTypeMap, 3, 1, 48};
constexpr FileKind kData{".data", CQIE::kTypeData, 2, 1, 40};
constexpr FileKind kDataCpt{".dataCpt", CQIE::kTypeData, 2, 1, 40};
constexpr FileKind kHoles{".holes", CQIE::kTypeHoles, 1, 1, 40};
constexpr FileKind kHolesCpt{".holesCpt", CQIE::kTypeHoles, 1, 1, 40};
constexpr FileKind kDocToc{".docToc", CQIE::kTypeDocTOC, 2, 1, 44};
constexpr FileKind kDocTocCpt{".docTocCpt", CQIE::kTypeDocTOC, 2, 1, 44};
constexpr FileKind kDocData{".docData", CQIE::kTypeDocData, 1, 1, 36};
constexpr FileKind kDocDataCpt{".docDataCpt", CQIE::kTypeDocData, 1, 1, 36};
constexpr FileKind kDel{".del", CQIE::kTypeDeleted, 1, 1, 36};
constexpr FileKind kTemp{".temp", CQIE::kTypeTemp, 3, 1, CQIE::kTempHeaderLength};
constexpr FileKind kDocSorted{".docSorted", CQIE::kTypeDocSorted, 1, 1, 36};

// Left by earlier versions while a set was being changed: such a set is damaged.
constexpr const char* kDirtyMarkerExtension = ".dirty";
constexpr const char* kPageSumsExtension = ".sums";
constexpr unsigned kDocDataCacheBlocks = 64;
constexpr int kMaxHeaderLength = 4096;
constexpr int kFileWhatAccess = 5;

ustring Ascii(const char* text)
{
    ustring out;
    for (; *text; ++text)
        out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// Creates a missing folder and the missing folders above it.
void CreateFolderPath(const CFileSpec& folder)
{
    if (folder.Exist())
        return;
    CFileSpec container;
    if (folder.GetContainer(&container))
        CreateFolderPath(container);
    CFolder(folder).Create();
}

bool TocHasAppVersion(const CQIE::FileInfo& toc)
{
    return toc.major > 1 || (toc.major == 1 && toc.minor >= 2);
}

// Reads the ID list of a .del or .docSorted file (the count at 32, the IDs
// after the header); false when the file does not hold them.
bool ReadIDList(CFile& file, const CQIE::FileInfo& info, std::vector<int32_t>& ids)
{
    const bool swap = Swaps(info.order);
    int32_t count = 0;
    if (!GetInt32(file, swap, 32, count) || count < 0 ||
        static_cast<long long>(count) * 4 > file.GetLength() - info.headerLength)
        return false;
    ids.resize(static_cast<size_t>(count));
    return GetInt32s(file, swap, info.headerLength, ids.data(), ids.size());
}

// The same read a page at a time, each page checked; damage when the file
// does not hold them.
void ReadIDList(PagedFile& pages, const CQIE::FileInfo& info, std::vector<int32_t>& ids)
{
    const bool swap = Swaps(info.order);
    const int32_t count = pages.Int32(32, swap);
    if (count < 0 || static_cast<long long>(count) * 4 > pages.Length() - info.headerLength)
        pages.Damaged();
    ids.resize(static_cast<size_t>(count));
    pages.Int32s(info.headerLength, swap, ids.data(), ids.size());
}

} // namespace

ustring CQIE::FileName(const ustring& extension) const
{
    return mBaseName + extension;
}

// ---------------------------------------------------------------------------
// One file

void CQIE::OpenFile(const CFileSpec& folder, const ustring& baseName, const ustring& extension, unsigned int type,
                    unsigned int signature1, unsigned int signature2, int& major, int& minor, int& headerLength,
                    CBasicFile::PrivilegesEnum privileges, CFile** plainFile, CCachedFile** cachedFile, int& stamp,
                    CFile::Endianness& order, bool& isNew)
{
    const ustring name = baseName + extension;
    try {
        WithHierarchicalExceptions([&] {
            CFileSpec spec(folder, name, false);
            // A read-only open changes nothing: a missing file is not an
            // index file (looked for only when the open fails).
            const bool readOnly = privileges == CBasicFile::kReadPrivileges;
            isNew = !readOnly && !spec.Exist();
            // A cached file keeps the descriptor its header was read through.
            std::unique_ptr<CFile> file;
            if (plainFile && mKeptToc && extension == Ascii(kToc.extension)) {
                file = std::move(mKeptToc);
                isNew = false;
            } else {
                file = plainFile ? std::make_unique<GuardedFile>(spec) : std::make_unique<CFile>(spec);
                if (isNew) {
                    if (mJournal.IsAttached())
                        mJournal.BeforeCreate();
                    file->Create();
                }
                try {
                    file->Open(privileges);
                } catch (...) {
                    if (readOnly && !spec.Exist())
                        Fail(kErrNotIndexFile, kWhenOpenFile, name);
                    throw;
                }
            }
            if (isNew && privileges != CBasicFile::PrivilegesEnum(0)) {
                const int resolved = static_cast<int>(order) == kNativeOrder ? HostOrder() : static_cast<int>(order);
                order = CFile::Endianness(resolved);
                file->SetFileEndianness(order);
                const int32_t header[8] = {static_cast<int32_t>(kQieID), static_cast<int32_t>(type),
                                           major, minor, headerLength, static_cast<int32_t>(signature1),
                                           static_cast<int32_t>(signature2), 0};
                PutInt32s(*file, Swaps(order), 0, header, 8);
                stamp = 0;
            } else {
                // The magic and the seven fields after it in one read; a
                // file shorter than that is read as before, in two.
                unsigned char head[32];
                const bool whole = ReadAt(*file, 0, head, sizeof head);
                unsigned char magic[4] = {0, 0, 0, 0};
                int fileOrder = 2;
                if (whole ? (std::memcpy(magic, head, 4), true) : ReadAt(*file, 0, magic, 4)) {
                    if (magic[0] == 0x51 && magic[1] == 0x49 && magic[2] == 0x45 && magic[3] == 0x20)
                        fileOrder = kBigEndian;
                    else if (magic[0] == 0x20 && magic[1] == 0x45 && magic[2] == 0x49 && magic[3] == 0x51)
                        fileOrder = kLittleEndian;
                }
                int32_t fields[7] = {0, 0, 0, 0, 0, 0, 0};
                if (fileOrder != 2) {
                    order = CFile::Endianness(fileOrder);
                    file->SetFileEndianness(order);
                    if (whole) {
                        std::memcpy(fields, head + 4, sizeof fields);
                        if (Swaps(order))
                            for (int32_t& field : fields)
                                field = static_cast<int32_t>(Swap32(static_cast<uint32_t>(field)));
                    } else if (!GetInt32s(*file, Swaps(order), 4, fields, 7)) {
                        fileOrder = 2;
                    }
                }
                if (fileOrder == 2 || static_cast<uint32_t>(fields[0]) != type || fields[3] < kCommonHeaderLength ||
                    fields[3] > kMaxHeaderLength)
                    Fail(kErrNotIndexFile, kWhenOpenFile, name);
                if (fields[1] > major)
                    Fail(kErrNewerVersion, kWhenOpenFile, name);
                if (static_cast<uint32_t>(fields[4]) != signature1 || static_cast<uint32_t>(fields[5]) != signature2)
                    Fail(kErrSignature, kWhenOpenFile, name);
                major = fields[1];
                minor = fields[2];
                headerLength = fields[3];
                stamp = fields[6];
            }
            if (plainFile) {
                *plainFile = file.release();
            } else if (cachedFile) {
                auto cached = std::make_unique<CCachedFile>(CCachedFile::kDefaultBlockSize,
                                                            CCachedFile::kDefaultMaxBlocks);
                file->SetFileEndianness(order);
                cached->Open(std::move(file), CCachedFile::kWholeBlocksEOF, true);
                *cachedFile = cached.release();
            } else {
                file->Close();
            }
            mSignature1 = signature1;
            mSignature2 = signature2;
        });
    } catch (HierarchicalException& e) {
        const auto& levels = e.Levels();
        const bool denied = !levels.empty() && levels.front().classCode == kClassFile &&
                            levels.front().what == kFileWhatAccess;
        e.AddLevel(kClassEngine, denied ? static_cast<long>(kErrAccess) : kWhatOther, kWhenOpenFile, 0, &name);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Open

void CQIE::Open(unsigned appSignature1, unsigned appSignature2, unsigned& appVersionMajor, unsigned& appVersionMinor,
                const char* folderPath, const char* baseName, bool writable, int fieldCount, int docDataSize,
                WimbrelDocDataComparator* comparator, WimbrelDocDataSwapper* swapper, bool autoCompact)
{
    ThreadDepth depth;
    Guard(kWhenOpen, [&] {
        if (mOpen)
            Fail(kErrAlreadyOpen, kWhenOpen);
        // Another folder moved into the path as the set was opened: the files
        // may be either folder's, so the set is opened again from the one now
        // there.
        struct FolderSwapped {};
        for (int attempt = 1;; ++attempt) {
            try {
                try {
                    if (!CUTFConverter::ConvertUTF8toUTF16(std::string(baseName ? baseName : ""), mBaseName) ||
                        mBaseName.empty())
                        throw std::invalid_argument("the index's base name is empty or not UTF-8");
                    auto folder = std::make_unique<CFileSpec>(std::string(folderPath ? folderPath : ""), false);
                    const std::string given = folder->FullPath8bit();
                    folder->ResolveAlias();
                    // A folder this engine opened before (by this path, or by a link
                    // to it) and that is gone now was deleted or moved: opened again
                    // (after a compaction or a failed write), it is not made anew
                    // with an empty index in it.
                    const std::string path = folder->FullPath8bit();
                    const bool openedBefore = path == mOpenedFolderPath || given == mOpenedFolderGiven;
                    if (writable && !openedBefore)
                        CreateFolderPath(*folder);
                    if (!folder->Exist() || !folder->IsFolder(true)) {
                        ustring folderName;
                        folder->GetFileName(&folderName);
                        Fail(kErrNotAFolder, kWhenOpen, folderName);
                    }
                    mOpenedFolderPath = path;
                    mOpenedFolderGiven = given;
                    mFolder = std::move(folder);
                    const FolderIdentity before = mFolderHandle.Open(path);
                    mFolderIdentity = before;
                    mWritable = writable;
                    mFieldCount = fieldCount < 1 ? 1 : fieldCount;
                    mFieldBits = 0;
                    while ((1 << mFieldBits) < mFieldCount)
                        ++mFieldBits;
                    mFieldMask = (1 << mFieldBits) - 1;
                    mDocDataSize = docDataSize;
                    mComparator = comparator;
                    mSwapper = swapper;
                    mSignature1 = appSignature1;
                    mSignature2 = appSignature2;
                    mAutoCompact = autoCompact;
                    mChanged = false;
                    mStamp = 0;

                    if (CFileSpec(*mFolder, FileName(Ascii(kDirtyMarkerExtension)), false).Exist())
                        Fail(kErrDamaged, kWhenOpen, FileName(Ascii(kDirtyMarkerExtension)));
                    RecoverJournal();
                    FinishCompactedSwitch();
                    mJournal.Attach(*mFolder, mBaseName, mJournalEnabled, before);
                    const bool setExists = CFileSpec(*mFolder, FileName(Ascii(kToc.extension)), false).Exist();
                    mJournal.SetCreating(!setExists);

                    const auto privileges = CBasicFile::PrivilegesEnum(writable ? 2 : 0);
                    try {
                        OpenSet(*mFolder, privileges);
                        CheckSet();
                        LoadPageSums();
                        LoadSet(appVersionMajor, appVersionMinor);
                        // The identity kept is the folder's whose files were opened.
                        const FolderIdentity after = FolderIdentity::At(path);
                        if (before.Differs(after))
                            throw FolderSwapped{};
                        if (mRequiredFolder.Differs(after))
                            Fail(kErrNotAFolder, kWhenOpen, mBaseName);
                    } catch (HierarchicalException& e) {
                        // Failing as another folder was moved in, the files read
                        // may be of both folders: the one now there is opened.
                        if (before.Differs(FolderIdentity::At(path)))
                            throw FolderSwapped{};
                        // A file of an existing set that is missing, cut short or
                        // overwritten where its header should be is damage, not a
                        // folder that holds no index.
                        if (setExists && (e.FindLevel(kClassEngine, kErrNotIndexFile, 0, 0, nullptr) ||
                                          e.FindLevel(kClassEngine, kErrDocTocEntrySize, 0, 0, nullptr) ||
                                          e.FindLevel(kClassCache, CCachedFile::kDamagedPage, 0, 0, nullptr)))
                            e.AddLevel(kClassEngine, kErrDamaged, kWhenOpen, 0, &mBaseName);
                        throw;
                    }

                    bool compactionSetNew = false;
                    for (const FileInfo* info : {&mSets[1].mapInfo, &mSets[1].dataInfo, &mSets[1].holesInfo})
                        compactionSetNew = compactionSetNew || info->isNew;
                    // Whatever the open wrote or created is committed before it returns.
                    if (mTocInfo.isNew || compactionSetNew || mChanged || mJournal.IsActive()) {
                        if (!mChanged)
                            MarkChanged();
                        Flush(true);
                    }
                    mJournal.SetCreating(false);
                    mKeptToc.reset();
                    mCompacting = mCompactionBoundary != 0;
                    if (mCompacting)
                        LoadCompactionSnapshot();
                    mCompactForced = false;
                    mLogStatusNext = true;
                    if (mAutoCompact)
                        OpenCompactionLog();
                    mOpen = true;
                    // Before the thread starts: it reads the time under the mutex.
                    SetLastActivityTime();
                    if (mAutoCompact && mWritable)
                        StartCompactionThread();
                } catch (...) {
                    // A failed open leaves the set as it found it.
                    const bool undo = mWritable && mJournal.IsActive();
                    ReleaseSet();
                    mKeptToc.reset();
                    try {
                        if (undo)
                            mJournal.Rollback();
                    } catch (...) {
                        // The journal stays; the next open puts the set back.
                    }
                    mJournal.Detach();
                    mOpen = false;
                    throw;
                }
                break;
            } catch (const FolderSwapped&) {
                if (attempt == kFolderSwapAttempts)
                    Fail(kErrNotAFolder, kWhenOpen, mBaseName);
            }
        }
    });
}

bool CQIE::FolderStillOpened() const
{
    return !mFolderIdentity.Differs(FolderIdentity::At(mOpenedFolderPath));
}

FolderIdentity CQIE::OpenedFolder() const
{
    return mOpen ? mFolderIdentity : FolderIdentity{};
}

void CQIE::RecoverJournal()
{
    const ustring name = FileName(Ascii(CIndexJournal::kJournalExtension));
    CIndexJournal::Found found = CIndexJournal::Found::kNothing;
    try {
        found = CIndexJournal::Recover(*mFolder, mBaseName, mWritable);
    } catch (HierarchicalException& e) {
        const auto& levels = e.Levels();
        const bool denied = !levels.empty() && levels.front().classCode == kClassFile &&
                            levels.front().what == kFileWhatAccess;
        e.AddLevel(kClassEngine, denied ? static_cast<long>(kErrAccess) : kWhatOther, kWhenOpenFile, 0, &name);
        throw;
    }
    // A read-only open cannot put a flushed state back: the set is busy.
    // Writable, a set cut short while being created has no flushed state to
    // go back to, and a journal that does not verify cannot be trusted.
    if (found == CIndexJournal::Found::kPending || (found == CIndexJournal::Found::kCreation && !mWritable))
        Fail(kErrRecovering, kWhenOpen, name);
    if (found == CIndexJournal::Found::kCreation || found == CIndexJournal::Found::kUnreadable)
        Fail(kErrDamaged, kWhenOpen, name);
}

void CQIE::OpenSet(const CFileSpec& folder, CBasicFile::PrivilegesEnum privileges)
{
    auto open = [&](const FileKind& kind, FileInfo& info, std::unique_ptr<CFile>* plain,
                    std::unique_ptr<CCachedFile>* cached) {
        info.major = kind.major;
        info.minor = kind.minor;
        info.headerLength = kind.headerLength;
        info.order = mNewFileOrder;
        CFile* plainOut = nullptr;
        CCachedFile* cachedOut = nullptr;
        OpenFile(folder, mBaseName, Ascii(kind.extension), kind.type, mSignature1, mSignature2, info.major,
                 info.minor, info.headerLength, privileges, plain ? &plainOut : nullptr,
                 cached ? &cachedOut : nullptr, info.stamp, info.order, info.isNew);
        const int slot = CIndexJournal::SlotOf(kind.extension);
        if (plain) {
            plain->reset(plainOut);
            static_cast<GuardedFile*>(plainOut)->guard = mJournal.Guard(slot);
            mJournal.Register(slot, plainOut);
        }
        if (cached) {
            cached->reset(cachedOut);
            cachedOut->SetChangeGuard(mJournal.Guard(slot));
            mJournal.Register(slot, &cachedOut->GetFile());
        }
    };

    open(kToc, mTocInfo, &mToc, nullptr);
    open(kWords, mWordsInfo, &mWords, nullptr);
    const FileKind* kinds[2][5] = {{&kMap, &kData, &kHoles, &kDocToc, &kDocData},
                                   {&kMapCpt, &kDataCpt, &kHolesCpt, &kDocTocCpt, &kDocDataCpt}};
    for (int s = 0; s < 2; ++s) {
        OccurrenceSet& set = mSets[s];
        open(*kinds[s][0], set.mapInfo, nullptr, &set.map);
        open(*kinds[s][1], set.dataInfo, nullptr, &set.data);
        open(*kinds[s][2], set.holesInfo, nullptr, &set.holes);
        if (HasDocData()) {
            open(*kinds[s][3], set.docToc.info, &set.docToc.file, nullptr);
            open(*kinds[s][4], set.docData.info, nullptr, &set.docData.file);
            set.docData.file->ResetBlockSizeAndMaxBlocks(CCachedFile::kDefaultBlockSize, kDocDataCacheBlocks);
        }
    }
    open(kDel, mDelInfo, &mDel, nullptr);
    open(kTemp, mTempInfo, nullptr, &mTemp);
    if (HasDocData()) {
        open(kDocSorted, mDocSortedInfo, &mDocSortedFile, nullptr);
        // A set made before sorted lists existed: start an empty one that
        // belongs to the set's current generation.
        if (mDocSortedInfo.isNew && !mSets[0].docData.info.isNew && mWritable) {
            const bool swap = Swaps(mDocSortedInfo.order);
            PutInt32(*mDocSortedFile, swap, 28, mSets[0].docData.info.stamp);
            PutInt32(*mDocSortedFile, swap, 32, 0);
            mDocSortedFile->Flush();
            mDocSortedInfo.stamp = mSets[0].docData.info.stamp;
            mDocSorted.changed = true;
        }
    }
}

void CQIE::CheckSet()
{
    const int tocStamp = mTocInfo.stamp;
    auto stamp = [&](const FileInfo& info) {
        if (info.stamp != tocStamp)
            Fail(kErrStamp, kWhenOpen);
    };
    auto newness = [&](const FileInfo& info) {
        if (info.isNew != mTocInfo.isNew)
            Fail(kErrNewAndOld, kWhenOpen);
    };
    for (const FileInfo* info : {&mWordsInfo, &mSets[0].mapInfo, &mSets[0].dataInfo, &mSets[0].holesInfo, &mDelInfo,
                                 &mTempInfo})
        stamp(*info);
    if (mWordsInfo.major >= 2) {
        for (const FileInfo* info : {&mSets[1].mapInfo, &mSets[1].dataInfo, &mSets[1].holesInfo})
            if (!info->isNew)
                stamp(*info);
    }
    if (HasDocData()) {
        stamp(mSets[0].docToc.info);
        stamp(mSets[0].docData.info);
        for (const FileInfo* info : {&mSets[1].docToc.info, &mSets[1].docData.info, &mDocSortedInfo})
            if (!info->isNew)
                stamp(*info);
    }
    for (const FileInfo* info : {&mWordsInfo, &mSets[0].mapInfo, &mSets[0].dataInfo, &mDelInfo, &mTempInfo,
                                 &mSets[0].holesInfo})
        newness(*info);
    if (HasDocData()) {
        newness(mSets[0].docToc.info);
        newness(mSets[0].docData.info);
    }
    mStamp = tocStamp;
}

void CQIE::LoadSet(unsigned& appVersionMajor, unsigned& appVersionMinor)
{
    if (mTocInfo.isNew) {
        mNextDocID = 0;
        mRemovedDocCount = 0;
        mAppVersionMajor = appVersionMajor;
        mAppVersionMinor = appVersionMinor;
        mSortedWordIDs.clear();
        mNewWordIDs.clear();
    } else {
        mAppVersionMajor = appVersionMajor;
        mAppVersionMinor = appVersionMinor;
        LoadToc();
        appVersionMajor = mAppVersionMajor;
        appVersionMinor = mAppVersionMinor;
    }
    LoadWords();
    for (OccurrenceSet& set : mSets)
        LoadOccurrenceSet(set);
    LoadDeleted();

    // Temporary file.
    mTempDataSize = 0;
    ForgetTempBlockWords();
    if (!mTempInfo.isNew) {
        if (mTempInfo.major >= 2)
            mTempDataSize = CachedGet64(*mTemp, 32);
        else
            mTempDataSize = CachedGet32(*mTemp, 32);
        if (mTempDataSize < 0 || mTempInfo.headerLength + mTempDataSize > mTemp->GetLength())
            Fail(kErrDamaged, kWhenOpen, FileName(Ascii(kTemp.extension)));
        if (mTempInfo.major < 3 && mTempDataSize == 0 && mWritable) {
            MarkChanged();
            CachedPut32(*mTemp, 8, 3);
            if (mTempInfo.headerLength < kTempHeaderLength) {
                CachedPut32(*mTemp, 16, kTempHeaderLength);
                mTempInfo.headerLength = kTempHeaderLength;
            }
            CachedPut64(*mTemp, 32, 0);
            mTempInfo.major = 3;
        }
    }

    if (HasDocData()) {
        for (OccurrenceSet& set : mSets) {
            LoadDocTable(set.docToc);
            DocDataFile& data = set.docData;
            data.dataEnd = 0;
            if (!data.info.isNew) {
                data.dataEnd = CachedGet32(*data.file, 32);
                if (data.dataEnd < 0 || data.info.headerLength + static_cast<long long>(data.dataEnd) >
                                            data.file->GetLength())
                    Fail(kErrDamaged, kWhenOpen, FileName(Ascii(kDocData.extension)));
            }
        }
        LoadDocSorted();
    }
}

void CQIE::LoadToc()
{
    const bool swap = Swaps(mTocInfo.order);
    int32_t fields[6] = {0, 0, 0, 0, 0, 0};
    const size_t count = TocHasAppVersion(mTocInfo) ? 6 : 4;
    const ustring name = FileName(Ascii(kToc.extension));
    if (mTocPages)
        mTocPages->Int32s(32, swap, fields, count);
    else if (!GetInt32s(*mToc, swap, 32, fields, count))
        Fail(kErrDamaged, kWhenOpen, name);
    const int32_t sortedCount = fields[0];
    const int32_t newCount = fields[1];
    mNextDocID = fields[2];
    mRemovedDocCount = fields[3];
    if (count == 6) {
        mAppVersionMajor = static_cast<unsigned>(fields[4]);
        mAppVersionMinor = static_cast<unsigned>(fields[5]);
    }
    const long long body = mToc->GetLength() - mTocInfo.headerLength;
    if (sortedCount < 0 || newCount < 0 || mNextDocID < 0 || mRemovedDocCount < 0 ||
        mRemovedDocCount > mNextDocID || (static_cast<long long>(sortedCount) + newCount) * 4 > body)
        Fail(kErrDamaged, kWhenOpen, name);
    mSortedWordIDs.clear();
    mTocMapped.Unmap();
    const long long idBytes = (static_cast<long long>(sortedCount) + newCount) * 4;
    if (mTocPages) {
        // Read where the search needs them; an ID outside the records is damage.
        PagedFile& pages = *mTocPages;
        const long long body = mTocInfo.headerLength;
        mSortedWordIDs.fetch(
            [this, &pages, body, swap](size_t position) {
                const int32_t id = pages.Int32(body + static_cast<long long>(position) * 4, swap);
                if (id < 0 || static_cast<size_t>(id) >= mPagedWordBytes)
                    pages.Damaged();
                return id;
            },
            static_cast<size_t>(sortedCount));
        mNewWordIDs.resize(static_cast<size_t>(newCount));
        pages.Int32s(body + static_cast<long long>(sortedCount) * 4, swap, mNewWordIDs.data(), mNewWordIDs.size());
        mSortedWordsChanged = false;
        mNewWordsChanged = false;
        return;
    }
    // In host order, the sorted IDs are read where the file is mapped (a
    // writable set copies them at their first change).
    if (!swap && mTocInfo.headerLength % 4 == 0 &&
        mTocMapped.Map(mToc->GetFileSpec(), mTocInfo.headerLength, idBytes)) {
        const auto* mapped = reinterpret_cast<const int32_t*>(mTocMapped.Data());
        mSortedWordIDs.view(mapped, static_cast<size_t>(sortedCount));
        mNewWordIDs.assign(mapped + sortedCount, mapped + sortedCount + newCount);
    } else {
        std::vector<int32_t> ids(static_cast<size_t>(sortedCount) + static_cast<size_t>(newCount));
        if (!GetInt32s(*mToc, swap, mTocInfo.headerLength, ids.data(), ids.size()))
            Fail(kErrDamaged, kWhenOpen, name);
        mSortedWordIDs.assign(ids.data(), static_cast<size_t>(sortedCount));
        mNewWordIDs.assign(ids.begin() + sortedCount, ids.end());
    }
    mSortedWordsChanged = false;
    mNewWordsChanged = false;
}

void CQIE::LoadDeleted()
{
    mDeleted = DeletedDocs{};
    if (mDelInfo.isNew) {
        mDeleted.changed = true;
        return;
    }
    if (mPaged) {
        // Read whole, once, each page checked.
        const int slot = CIndexJournal::SlotOf(kDel.extension);
        PagedFile pages(*mDel, FileName(Ascii(kDel.extension)), mSumsFile->Source(slot), mDel->GetLength());
        ReadIDList(pages, mDelInfo, mDeleted.ids);
    } else if (!ReadIDList(*mDel, mDelInfo, mDeleted.ids)) {
        Fail(kErrDamaged, kWhenOpen, FileName(Ascii(kDel.extension)));
    }
    size_t sorted = mDeleted.ids.empty() ? 0 : 1;
    while (sorted < mDeleted.ids.size() && mDeleted.ids[sorted - 1] <= mDeleted.ids[sorted])
        ++sorted;
    mDeleted.sortedCount = sorted;
}

void CQIE::LoadDocTable(DocTOCFile& table)
{
    table.entries.clear();
    table.entryCount = 0;
    table.firstChangedEntry = -1;
    table.nextID = 0;
    table.firstID = 0;
    const ustring name = FileName(Ascii(kDocToc.extension));
    if (table.info.isNew) {
        table.recordSizeMode = mDocDataSize;
        table.entrySize = mDocDataSize == -1 ? 8 : 4;
        return;
    }
    const bool swap = Swaps(table.info.order);
    table.swap = swap;
    int32_t fields[3] = {0, 0, 0};
    const bool hasFirstID = table.info.major >= 2;
    if (table.paged)
        table.paged->Int32s(32, swap, fields, hasFirstID ? 3 : 2);
    else if (!GetInt32s(*table.file, swap, 32, fields, hasFirstID ? 3 : 2))
        Fail(kErrDamaged, kWhenOpen, name);
    table.recordSizeMode = fields[0];
    if (table.recordSizeMode == 0 || table.recordSizeMode < -1)
        Fail(kErrDocTocEntrySize, kWhenOpen, name);
    table.entrySize = table.recordSizeMode == -1 ? 8 : 4;
    if (table.recordSizeMode != mDocDataSize) {
        ustring folderName;
        mFolder->GetFileName(&folderName);
        Fail(kErrDocDataSize, kWhenOpen, folderName);
    }
    table.entryCount = fields[1];
    if (table.entryCount < 0 || static_cast<long long>(table.entryCount) * table.entrySize >
                                    table.file->GetLength() - table.info.headerLength)
        Fail(kErrDamaged, kWhenOpen, name);
    const size_t perEntry = static_cast<size_t>(table.entrySize / 4);
    if (table.paged) {
        // Entries are read where a document's record is looked for.
        table.firstID = hasFirstID ? fields[2] : (table.entryCount > 0 ? table.At(0) : 0);
        table.nextID = table.entryCount > 0 ? table.At((static_cast<size_t>(table.entryCount) - 1) * perEntry) + 1
                                            : table.firstID;
        return;
    }
    table.entries.resize(static_cast<size_t>(table.entryCount) * perEntry);
    if (!GetInt32s(*table.file, swap, table.info.headerLength, table.entries.data(), table.entries.size()))
        Fail(kErrDamaged, kWhenOpen, name);
    table.firstID = hasFirstID ? fields[2] : (table.entryCount > 0 ? table.entries[0] : 0);
    table.nextID = table.entryCount > 0 ? table.entries[(static_cast<size_t>(table.entryCount) - 1) * perEntry] + 1
                                        : table.firstID;
    if (!hasFirstID && mWritable) {
        // Version 1 had no first-ID field: the whole table moves behind the
        // longer header at the next flush.
        MarkChanged();
        PutInt32(*table.file, swap, 8, 2);
        PutInt32(*table.file, swap, 16, 44);
        table.info.major = 2;
        table.info.headerLength = 44;
        table.firstChangedEntry = 0;
    }
}

void CQIE::LoadDocSorted()
{
    mDocSorted.ids.clear();
    mDocSorted.orderedCount = 0;
    if (mDocSortedInfo.isNew) {
        mDocSorted.changed = true;
        return;
    }
    if (mDocSortedPages) {
        // Read at its first use (EnsureDocSorted).
        mDocSorted.pending = true;
        return;
    }
    if (!ReadIDList(*mDocSortedFile, mDocSortedInfo, mDocSorted.ids))
        Fail(kErrDamaged, kWhenOpen, FileName(Ascii(kDocSorted.extension)));
    mDocSorted.orderedCount = mDocSorted.ids.size();
}

void CQIE::EnsureDocSorted()
{
    if (!mDocSorted.pending)
        return;
    ReadIDList(*mDocSortedPages, mDocSortedInfo, mDocSorted.ids);
    mDocSorted.orderedCount = mDocSorted.ids.size();
    mDocSorted.pending = false;
    mDocSortedPages.reset();
}

// ---------------------------------------------------------------------------
// Flush

void CQIE::Flush(bool writeOccurrenceBuffer)
{
    Locked(kWhenFlush, [&] {
        if (!mToc)
            Fail(kErrNotOpen, kWhenFlush);
        RequireWritesStored(kWhenFlush);
        if (!mChanged || !mWritable)
            return;
        // Some files are written by name (the page sums, files made new):
        // never into a folder that took this set's place.
        if (!FolderStillOpened())
            Fail(kErrNotAFolder, kWhenFlush, mBaseName);
        bool syncing = false;
        try {
            WithHierarchicalExceptions([&] {
                // The new documents' records are ordered first, searches
                // going on between parts (FlushSet finds them ordered).
                if (HasDocData() && !mSwitchPending)
                    Guard(kWhenSortDocData, [&] { SortDocData(); });
                // The buffer's block is made next, searches going on
                // between its parts (the state stays whole till it is
                // written).
                if (writeOccurrenceBuffer)
                    WriteTempBlockInParts();
                FlushSet(writeOccurrenceBuffer);
                WriteCachedBlocks();
                // The files reach the disk while searches go on: they read
                // nothing but what was just written.
                mChanged = false;
                syncing = true;
                RunBesideReads(mFlushBesideReadsDepth, [&] { SyncFiles(); });
            });
        } catch (const HierarchicalException& e) {
            // What reached the disk is not a whole state: the journal stays
            // so that the next open puts the last flushed state back. A
            // write refused for lack of room loses nothing held in memory
            // (the caches keep their blocks, the tables their changes): the
            // next flush writes it all again and commits. Nor does an open
            // refused for lack of a descriptor (the journal's, the folder's
            // to sync it), which wrote nothing. Not so after a failed sync
            // (the system may have dropped what it was given), at a
            // compaction's switch, or after any other failure.
            mChanged = true;
            const bool nothingLost = IsShortOfDescriptors(e) || (!syncing && IsNoRoom(e));
            if (mSwitchPending || !nothingLost)
                mWriteFailed = true;
            throw;
        } catch (...) {
            mChanged = true;
            mWriteFailed = true;
            throw;
        }
        try {
            mJournal.Commit();
            for (const auto& [slot, file] : SummedFiles())
                file->NoteFileCut();
            LetReadsIn();
            SavePageSums(1);
        } catch (...) {
            // Committed, but the journal's removal may not be on the disk
            // yet: the next flush syncs the folder again.
            mChanged = true;
            throw;
        }
    });
}

std::vector<std::pair<int, CCachedFile*>> CQIE::SummedFiles()
{
    std::vector<std::pair<int, CCachedFile*>> files;
    auto add = [&](const FileKind& kind, CCachedFile* file) {
        if (file)
            files.emplace_back(CIndexJournal::SlotOf(kind.extension), file);
    };
    const FileKind* kinds[2][4] = {{&kMap, &kData, &kHoles, &kDocData}, {&kMapCpt, &kDataCpt, &kHolesCpt, &kDocDataCpt}};
    for (int s = 0; s < 2; ++s) {
        add(*kinds[s][0], mSets[s].map.get());
        add(*kinds[s][1], mSets[s].data.get());
        add(*kinds[s][2], mSets[s].holes.get());
        add(*kinds[s][3], mSets[s].docData.file.get());
    }
    add(kTemp, mTemp.get());
    return files;
}

std::vector<std::pair<int, GuardedFile*>> CQIE::SummedPlainFiles()
{
    std::vector<std::pair<int, GuardedFile*>> files;
    auto add = [&](const FileKind& kind, CFile* file) {
        if (file)
            files.emplace_back(CIndexJournal::SlotOf(kind.extension), static_cast<GuardedFile*>(file));
    };
    add(kToc, mToc.get());
    add(kWords, mWords.get());
    add(kDel, mDel.get());
    add(kDocToc, mSets[0].docToc.file.get());
    add(kDocTocCpt, mSets[1].docToc.file.get());
    add(kDocSorted, mDocSortedFile.get());
    return files;
}

void CQIE::LoadPageSums()
{
    mPaged = false;
    if (mSumsFile)
        mSumsFile->Close();
    mSumsFile.reset();
    if (!mPageSumsEnabled) {
        for (const auto& [slot, file] : SummedFiles())
            file->DisablePageSums();
        for (const auto& [slot, file] : SummedPlainFiles()) {
            file->sumsOn = false;
            file->sums.clear();
            file->dirty.clear();
        }
        return;
    }
    auto sums = std::make_unique<SumsFile>();
    bool opened = false;
    try {
        opened = sums->Open(CFileSpec(*mFolder, FileName(Ascii(kPageSumsExtension)), false), mStamp,
                            CIndexJournal::kSlotCount);
    } catch (HierarchicalException&) {
        // A sums file that cannot be read is made again, as a missing one.
        sums->Close();
        opened = false;
    }
    const auto plainFiles = SummedPlainFiles();
    // A read-only open whose sums describe every plain file reads them where
    // needed, checking each page when first read; otherwise the plain files
    // are read whole and checked whole now.
    bool paged = opened && !mWritable;
    for (const auto& [slot, file] : plainFiles)
        paged = paged && sums->Find(slot).present;
    bool rebuilt = false;
    for (const auto& [slot, file] : SummedFiles()) {
        const SumsFile::Entry& entry = sums->Find(slot);
        if (paged && entry.present && entry.length == file->FileLength()) {
            file->UseLazyPageSums(sums->Source(slot));
            continue;
        }
        std::vector<uint32_t> stored;
        if (opened && sums->All(slot, stored) && file->UsePageSums(std::move(stored), entry.length))
            continue;
        file->RebuildPageSums();
        rebuilt = true;
    }
    // Sums of this stamp describe a plain file exactly, its length included.
    for (const auto& [slot, file] : plainFiles) {
        const SumsFile::Entry& entry = sums->Find(slot);
        std::vector<uint32_t> stored;
        if (paged) {
            if (entry.length != file->GetLength()) {
                ustring name;
                file->GetFileSpec().GetFileName(&name);
                Fail(kErrDamaged, kWhenOpen, name);
            }
            file->sumsOn = false;
            continue;
        }
        if (!opened || !sums->All(slot, stored)) {
            file->RebuildSums();
            rebuilt = true;
            continue;
        }
        file->sums = std::move(stored);
        file->sumsLength = entry.length;
        file->dirty.clear();
        file->sumsOn = true;
        if (!file->Verify()) {
            ustring name;
            file->GetFileSpec().GetFileName(&name);
            Fail(kErrDamaged, kWhenOpen, name);
        }
    }
    if (rebuilt && mWritable)
        SavePageSums();
    if (!paged)
        return;
    mPaged = true;
    auto pages = [&](const FileKind& kind, CFile* file) {
        const int slot = CIndexJournal::SlotOf(kind.extension);
        return std::make_unique<PagedFile>(*file, FileName(Ascii(kind.extension)), sums->Source(slot),
                                           sums->Find(slot).length);
    };
    mTocPages = pages(kToc, mToc.get());
    mWordsPages = pages(kWords, mWords.get());
    for (int s = 0; s < 2; ++s)
        if (mSets[s].docToc.file)
            mSets[s].docToc.paged = pages(s == 0 ? kDocToc : kDocTocCpt, mSets[s].docToc.file.get());
    if (mDocSortedFile)
        mDocSortedPages = pages(kDocSorted, mDocSortedFile.get());
    mSumsFile = std::move(sums);
}

void CQIE::SavePageSums(int besideReadsDepth)
{
    if (!mWritable || !mFolder || !mPageSumsEnabled)
        return;
    const auto files = SummedFiles();
    const auto plainFiles = SummedPlainFiles();
    std::vector<SumsFile::Written> entries;
    for (const auto& [slot, file] : files)
        entries.push_back({slot, file->FileLength(), &file->PageSums()});
    for (const auto& [slot, file] : plainFiles) {
        if (!file->sumsOn)
            file->RebuildSums();
        file->UpdateSums();
        entries.push_back({slot, file->sumsLength, &file->sums});
    }
    const std::vector<unsigned char> bytes = SumsFile::Encode(mStamp, entries);
    // The file is not read while the set is open for writing.
    if (besideReadsDepth > 0)
        RunBesideReads(besideReadsDepth, [&] { WriteSumsFile(bytes); });
    else
        WriteSumsFile(bytes);
}

std::vector<unsigned char> CQIE::SwitchedPageSums()
{
    if (!mWritable || !mFolder || !mPageSumsEnabled)
        return {};
    auto slot = [](const FileKind& kind) { return CIndexJournal::SlotOf(kind.extension); };
    std::vector<SumsFile::Written> entries;
    const FileKind* kinds[4][2] = {{&kMap, &kMapCpt}, {&kData, &kDataCpt}, {&kHoles, &kHolesCpt},
                                   {&kDocData, &kDocDataCpt}};
    CCachedFile* files[4][2] = {{mSets[0].map.get(), mSets[1].map.get()},
                                {mSets[0].data.get(), mSets[1].data.get()},
                                {mSets[0].holes.get(), mSets[1].holes.get()},
                                {mSets[0].docData.file.get(), mSets[1].docData.file.get()}};
    for (int k = 0; k < 4; ++k) {
        // The compacted file, where there is one, takes the current name.
        CCachedFile* file = files[k][1] ? files[k][1] : files[k][0];
        if (file)
            entries.push_back({slot(*kinds[k][0]), file->FileLength(), &file->PageSums()});
    }
    if (mTemp)
        entries.push_back({slot(kTemp), mTemp->FileLength(), &mTemp->PageSums()});
    auto plain = [&](const FileKind& kind, CFile* file) {
        auto* guarded = static_cast<GuardedFile*>(file);
        if (guarded && guarded->sumsOn)
            entries.push_back({slot(kind), guarded->sumsLength, &guarded->sums});
    };
    plain(kToc, mToc.get());
    plain(kDel, mDel.get());
    plain(kDocToc, mSets[1].docToc.file ? mSets[1].docToc.file.get() : mSets[0].docToc.file.get());
    plain(kDocSorted, mDocSortedFile.get());
    return SumsFile::Encode(mStamp, entries);
}

void CQIE::WriteSumsFile(const std::vector<unsigned char>& bytes, bool sync)
{
    // Not synced but at a compaction's switch: a sums file lost or torn by a
    // crash does not verify, or is of an older stamp, and is made again from
    // the files; a group of sums left from an earlier flush does not verify
    // and checks nothing.
    const CFileSpec spec(*mFolder, FileName(Ascii(kPageSumsExtension)), false);
    CFile file(spec);
    if (!spec.Exist())
        file.Create();
    file.Open(CBasicFile::kReadWritePrivileges);
    file.SetCursorPos(0, basic_binstream::kFromStart);
    file.Write(reinterpret_cast<const char*>(bytes.data()), static_cast<long long>(bytes.size()));
    file.SetEOF(static_cast<long long>(bytes.size()));
    if (sync)
        file.Flush();
    file.Close();
}

void CQIE::FlushSet(bool writeOccurrenceBuffer)
{
    // The last flush of a compaction (boundary < 0) pairs the sorted list
    // with the compacted table already.
    if (HasDocData() && !mSwitchPending)
        SortDocDataIfNeeded();
    ++mStamp;

    // Between two steps of a merge, the state flushed holds what they merged.
    RecordMergedBytes();
    // One journal sync covers every header, every cached range and every
    // range of the plain files written below.
    if (mJournal.IsAttached()) {
        mJournal.SaveFirstPages();
        for (OccurrenceSet& set : mSets)
            for (CCachedFile* file : {set.map.get(), set.data.get(), set.holes.get(), set.docData.file.get()})
                if (file)
                    file->SaveDirtyRanges();
        mTemp->SaveDirtyRanges();
        SavePlainRangesToWrite();
        mJournal.Sync();
    }
    // From here on each file is written from what memory holds, which the
    // searches that wait read between two of them (not inside a hold).
    LetReadsIn();

    // Table of contents.
    {
        const bool swap = Swaps(mTocInfo.order);
        const int32_t sortedCount = static_cast<int32_t>(mSortedWordIDs.size());
        const int32_t newCount = static_cast<int32_t>(mNewWordIDs.size());
        int32_t fields[6] = {sortedCount, newCount, mNextDocID, mRemovedDocCount,
                             static_cast<int32_t>(mAppVersionMajor), static_cast<int32_t>(mAppVersionMinor)};
        PutInt32s(*mToc, swap, 32, fields, TocHasAppVersion(mTocInfo) ? 6 : 4);
        PutInt32(*mToc, swap, 28, mStamp);
        const long long body = mTocInfo.headerLength;
        if (mSortedWordsChanged) {
            std::vector<int32_t> ids;
            mSortedWordIDs.flatten(ids);
            ids.insert(ids.end(), mNewWordIDs.begin(), mNewWordIDs.end());
            PutInt32s(*mToc, swap, body, ids.data(), ids.size());
        } else if (mNewWordsChanged) {
            PutInt32s(*mToc, swap, body + static_cast<long long>(sortedCount) * 4, mNewWordIDs.data(),
                      mNewWordIDs.size());
        }
        SetFileLength(*mToc, body + (static_cast<long long>(sortedCount) + newCount) * 4);
        mSortedWordsChanged = false;
        mNewWordsChanged = false;
    }
    LetReadsIn();

    WriteWords();
    LetReadsIn();

    for (OccurrenceSet& set : mSets) {
        FlushOccurrenceSet(set);
        if (HasDocData()) {
            WriteDocTable(set.docToc);
            DocDataFile& data = set.docData;
            CachedPut32(*data.file, 28, mStamp);
            CachedPut32(*data.file, 32, data.dataEnd);
            data.file->Flush(false);
        }
        LetReadsIn();
    }

    // Deleted documents.
    {
        const bool swap = Swaps(mDelInfo.order);
        PutInt32(*mDel, swap, 28, mStamp);
        if (mDeleted.changed || !mUnseenDocs.empty()) {
            SortDelDocsIfNeeded();
            // Documents not shown yet go as removed ones (a crash before
            // they are shown serves none of them); written again once shown.
            std::vector<int32_t> withUnseen;
            const std::vector<int32_t>* ids = &mDeleted.ids;
            if (!mUnseenDocs.empty()) {
                withUnseen = mDeleted.ids;
                withUnseen.insert(withUnseen.end(), mUnseenDocs.begin(), mUnseenDocs.end());
                std::sort(withUnseen.begin(), withUnseen.end());
                withUnseen.erase(std::unique(withUnseen.begin(), withUnseen.end()), withUnseen.end());
                ids = &withUnseen;
            }
            PutInt32(*mDel, swap, 32, static_cast<int32_t>(ids->size()));
            PutInt32s(*mDel, swap, mDelInfo.headerLength, ids->data(), ids->size());
            SetFileLength(*mDel, mDelInfo.headerLength + static_cast<long long>(ids->size()) * 4);
            mDeleted.changed = !mUnseenDocs.empty();
        }
    }
    LetReadsIn();

    if (writeOccurrenceBuffer)
        FlushTempBlock();
    CachedPut32(*mTemp, 28, mStamp);
    if (mTempInfo.major >= 2)
        CachedPut64(*mTemp, 32, mTempDataSize);
    else
        CachedPut32(*mTemp, 32, static_cast<int32_t>(mTempDataSize));
    mTemp->Flush(false);

    if (HasDocData()) {
        const bool swap = Swaps(mDocSortedInfo.order);
        PutInt32(*mDocSortedFile, swap, 28, mStamp);
        if (mDocSorted.changed) {
            const int32_t count = static_cast<int32_t>(mDocSorted.ids.size());
            PutInt32(*mDocSortedFile, swap, 32, count);
            if (count != 0) {
                PutInt32s(*mDocSortedFile, swap, mDocSortedInfo.headerLength, mDocSorted.ids.data(),
                          mDocSorted.ids.size());
                SetFileLength(*mDocSortedFile, mDocSortedInfo.headerLength + static_cast<long long>(count) * 4);
            }
            mDocSorted.changed = false;
        }
    }
}

void CQIE::SavePlainRangesToWrite()
{
    const auto save = [](CFile* file, long long offset, long long count) {
        auto* guarded = dynamic_cast<GuardedFile*>(file);
        if (guarded && guarded->guard && count > 0)
            guarded->guard->Save(offset, count);
    };
    const long long sortedCount = static_cast<long long>(mSortedWordIDs.size());
    const long long newCount = static_cast<long long>(mNewWordIDs.size());
    if (mSortedWordsChanged)
        save(mToc.get(), mTocInfo.headerLength, (sortedCount + newCount) * 4);
    else if (mNewWordsChanged)
        save(mToc.get(), mTocInfo.headerLength + sortedCount * 4, newCount * 4);
    const long long imageSize = static_cast<long long>(WordImageBytes());
    if (mFirstChangedWordByte >= 0 && mFirstChangedWordByte < imageSize)
        save(mWords.get(), mWordsInfo.headerLength + mFirstChangedWordByte, imageSize - mFirstChangedWordByte);
    if (HasDocData()) {
        for (const OccurrenceSet& set : mSets) {
            const DocTOCFile& table = set.docToc;
            if (table.firstChangedEntry >= 0 && table.firstChangedEntry < table.entryCount) {
                const long long from = static_cast<long long>(table.firstChangedEntry) * (table.entrySize / 4);
                save(table.file.get(), table.info.headerLength + from * 4,
                     (static_cast<long long>(table.entries.size()) - from) * 4);
            }
        }
        if (mDocSorted.changed)
            save(mDocSortedFile.get(), mDocSortedInfo.headerLength, static_cast<long long>(mDocSorted.ids.size()) * 4);
    }
    if (mDeleted.changed || !mUnseenDocs.empty())
        save(mDel.get(), mDelInfo.headerLength,
             static_cast<long long>(mDeleted.ids.size() + mUnseenDocs.size()) * 4);
}

void CQIE::WriteDocTable(DocTOCFile& table)
{
    const bool swap = Swaps(table.info.order);
    if (table.entrySize != 4 && table.entrySize != 8)
        Fail(kErrDocTocEntrySize, kWhenFlush, FileName(Ascii(kDocToc.extension)));
    PutInt32(*table.file, swap, 28, mStamp);
    const int32_t fields[3] = {table.recordSizeMode, table.entryCount, table.firstID};
    PutInt32s(*table.file, swap, 32, fields, table.info.major >= 2 ? 3 : 2);
    if (table.firstChangedEntry >= 0 && table.firstChangedEntry < table.entryCount) {
        const size_t perEntry = static_cast<size_t>(table.entrySize / 4);
        const size_t from = static_cast<size_t>(table.firstChangedEntry) * perEntry;
        PutInt32s(*table.file, swap,
                  table.info.headerLength + static_cast<long long>(table.firstChangedEntry) * table.entrySize,
                  table.entries.data() + from, table.entries.size() - from);
    }
    table.firstChangedEntry = -1;
}

void CQIE::WriteCachedBlocks()
{
    for (OccurrenceSet& set : mSets)
        for (CCachedFile* file : {set.map.get(), set.data.get(), set.holes.get(), set.docData.file.get()})
            if (file)
                file->Flush(false);
}

// Every file of the set reaches the disk, then the folder.
void CQIE::SyncFiles()
{
    for (CFile* file : {mToc.get(), mWords.get(), mDel.get(), mDocSortedFile.get()})
        if (file)
            file->Flush();
    for (CCachedFile* file : {mTemp.get()})
        if (file)
            file->GetFile().Flush();
    for (OccurrenceSet& set : mSets) {
        for (CCachedFile* file : {set.map.get(), set.data.get(), set.holes.get(), set.docData.file.get()})
            if (file)
                file->GetFile().Flush();
        if (set.docToc.file)
            set.docToc.file->Flush();
    }
    SyncFolder();
}

// ---------------------------------------------------------------------------
// Close and release

void CQIE::Close()
{
    Close(true);
}

void CQIE::Close(bool stopCompactionThread)
{
    ThreadDepth depth;
    Guard(kWhenClose, [&] {
        // Also when a compaction's reopen failed and left the set closed.
        if (stopCompactionThread)
            StopCompactionThread();
        if (!mOpen)
            Fail(kErrNotOpen, kWhenClose);
        mCompactLog.reset();
        try {
            if (!mNewWordIDs.empty() && mWritable)
                SortWords();
            Flush(true);
            if (mPartialCommitRunning)
                StopPartialCommit();
        } catch (...) {
            // The journal stays on disk; drop everything anyway.
            ReleaseSet();
            mJournal.Detach();
            mFolderHandle.Close();
            throw;
        }
        ReleaseSet();
        mJournal.Detach();
        mFolderHandle.Close();
    });
}

void CQIE::ReleaseSet()
{
    // Cached files write back their blocks when closed; failures here cannot
    // be reported any more, and the journal stays in that case.
    auto closeCached = [](std::unique_ptr<CCachedFile>& file) {
        if (!file)
            return;
        try {
            file->Close();
        } catch (...) {
        }
        file.reset();
    };
    DropDocumentLists();
    ReleaseSearchBuffers();
    mToc.reset();
    mWords.reset();
    for (OccurrenceSet& set : mSets) {
        closeCached(set.map);
        closeCached(set.data);
        closeCached(set.holes);
        closeCached(set.docData.file);
        set.docToc.paged.reset();
        set.docToc.file.reset();
        set.docToc.entries.clear();
        set.holesQueues.clear();
    }
    mDel.reset();
    closeCached(mTemp);
    mDocSortedFile.reset();
    if (mSumsFile)
        mSumsFile->Close();
    mSumsFile.reset();
    mWordImage.clear();
    mWordImage.shrink_to_fit();
    mSortedWordIDs.clear();
    mWordsMapped.Unmap();
    mMappedWordBytes = 0;
    mTocMapped.Unmap();
    mTocPages.reset();
    mWordsPages.reset();
    mPagedWordBytes = 0;
    mWordRecords.clear();
    mDocSortedPages.reset();
    mPaged = false;
    mNewWordIDs.clear();
    mWordHash.clear();
    mWordHash.shrink_to_fit();
    mWordHashCount = 0;
    mTempBuffer.clear();
    mTempChains = TempChains{};
    ForgetTempBlockWords();
    mTempBuild = TempBlockBuild{};
    mCompactWord = CompactWord{};
    mDeleted = DeletedDocs{};
    mDocSorted = SortedDocs{};
    mBlockSizeStack.clear();
    mPartialCommitRunning = false;
    mCommitFlushes = true;
    mCommit = CommitState{};
    mWriteFailed = false;
    mFolder.reset();
    mChanged = false;
    mOpen = false;
    mCompacting = false;
    mCompactSnapshot.clear();
}

// ---------------------------------------------------------------------------
// Delete

namespace {

// Calls remove with the extension of each file of a set, its damage marker
// last: a deletion cut short leaves a set the next open deletes again.
template <class Remove>
void RemoveSetFiles(Remove&& remove)
{
    for (const char* extension : CIndexJournal::kExtensions)
        remove(extension);
    remove(CIndexJournal::kJournalExtension);
    remove(".delCpt");
    remove(kPageSumsExtension);
    remove(kDirtyMarkerExtension);
}

}  // namespace

void Wimbrel::Delete(const char* folderPath, const char* baseName, bool deleteFolder, bool deleteContents)
{
    CQIE::Delete(CFileSpec(std::string(folderPath ? folderPath : ""), false), std::string(baseName ? baseName : ""),
                 deleteFolder, deleteContents);
}

void CQIE::Delete(const CFileSpec& folder, const std::string& baseName, bool deleteFolder, bool deleteContents)
{
    try {
        WithHierarchicalExceptions([&] {
            auto remove = [&](const char* extension) {
                CFileSpec spec(folder, baseName + extension, false);
                if (spec.Exist())
                    CFile(spec).Delete();
            };
            // A set whose deletion a crash cut short is told damaged by the
            // marker, made first and removed last: its next open deletes it
            // again, where the files left would not open.
            const bool setThere =
                std::any_of(std::begin(CIndexJournal::kExtensions), std::end(CIndexJournal::kExtensions),
                            [&](const char* extension) { return CFileSpec(folder, baseName + extension, false).Exist(); });
            CFileSpec marker(folder, baseName + kDirtyMarkerExtension, false);
            if (setThere && !marker.Exist())
                CFile(marker).Create();
            RemoveSetFiles(remove);
            CFolder(folder).Delete(deleteFolder, deleteContents);
        });
    } catch (HierarchicalException& e) {
        e.AddLevel(kClassEngine, kWhatOther, kWhenDelete, 0, &baseName);
        throw;
    }
}

void Wimbrel::DeleteOwn(const char* folderPath, const char* baseName, const FolderIdentity& own)
{
    CQIE::DeleteOwn(CFileSpec(std::string(folderPath ? folderPath : ""), false),
                    std::string(baseName ? baseName : ""), own);
}

void CQIE::DeleteOwn(const CFileSpec& folder, const std::string& baseName, const FolderIdentity& own)
{
    const std::string path = folder.FullPath8bit();
    FolderHandle held;
    if (own.Differs(held.Open(path)))
        throw HierarchicalException(kClassEngine, kErrNotAFolder, kWhenDelete, 0, &path);
    if (!held.IsOpen()) {
        Delete(folder, baseName, false, false);
        return;
    }
    const auto fail = [&](int failure) {
        throw HierarchicalException(kClassEngine, kErrAccess, kWhenDelete, failure, &baseName);
    };
    // As Delete: the marker first and last, so that a deletion cut short
    // leaves a set that the next open deletes again.
    const bool setThere = std::any_of(std::begin(CIndexJournal::kExtensions), std::end(CIndexJournal::kExtensions),
                                      [&](const char* extension) { return held.Exists(baseName + extension); });
    const std::string marker = baseName + kDirtyMarkerExtension;
    if (setThere && !held.Exists(marker))
        if (const int failure = held.Write(marker, "", 0, false))
            fail(failure);
    const auto remove = [&](const char* extension) {
        const int failure = held.Remove(baseName + extension);
        if (failure != 0 && failure != ENOENT)
            fail(failure);
    };
    RemoveSetFiles(remove);
    if (const int failure = held.Sync())
        fail(failure);
}

std::string CQIE::DamageMarkName(const std::string& baseName) { return baseName + kDirtyMarkerExtension; }

void CQIE::MarkDamaged(const CFileSpec& folder, const std::string& baseName,
                       const std::function<void()>& beforeMark)
{
    try {
        WithHierarchicalExceptions([&] {
            CFileSpec spec(folder, baseName + kDirtyMarkerExtension, false);
            if (spec.Exist())
                return;
            if (beforeMark)
                WriteFileReplacing(spec, "", kDefaultFileMode, ".tmp", beforeMark);
            else
                CFile(spec).Create();
        });
    } catch (HierarchicalException& e) {
        e.AddLevel(kClassEngine, kWhatOther, kWhenDelete, 0, &baseName);
        throw;
    }
}

bool CQIE::IsShortOfDescriptors(const HierarchicalException& e)
{
    return std::any_of(e.Levels().begin(), e.Levels().end(), [](const HierarchicalException::Level& l) {
#ifdef _WIN32
        // ERROR_TOO_MANY_OPEN_FILES, and the C runtime's EMFILE
        return l.err == 4 || l.err == EMFILE;
#else
        return l.err == EMFILE || l.err == ENFILE;
#endif
    });
}

bool CQIE::IsNoRoom(const HierarchicalException& e)
{
    return std::any_of(e.Levels().begin(), e.Levels().end(), [](const HierarchicalException::Level& l) {
#ifdef _WIN32
        // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL, and the short write's ENOSPC
        return l.err == 39 || l.err == 112 || l.err == ENOSPC;
#else
        return l.err == ENOSPC || l.err == EDQUOT;
#endif
    });
}

// ---------------------------------------------------------------------------
// Changes

void CQIE::MarkChanged()
{
    mChanged = true;
}

void CQIE::SyncFolder()
{
    if (mFolderHandle.IsOpen()) {
        if (const int failure = mFolderHandle.Sync())
            throw HierarchicalException(kClassEngine, kErrAccess, kWhenFlush, failure, &mBaseName);
        return;
    }
    CFile folder(*mFolder);
    folder.Open(CBasicFile::PrivilegesEnum(0));
    folder.Flush();
    folder.Close();
}
