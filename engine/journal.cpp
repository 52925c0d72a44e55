#include "engine/journal.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <random>
#include <stdexcept>

#include "engine/qie_io.h"
#include "foundation/core/exceptions.h"

namespace {

constexpr uint32_t kMagic = 0x4A454951; // "QIEJ" as little-endian bytes
// Version 2 ends every synced batch of records with a mark; version 1
// journals (no marks) are still applied.
constexpr uint32_t kVersion = 2;
constexpr uint32_t kFirstVersion = 1;
constexpr int32_t kMarkSlot = -1;
constexpr uint32_t kFlagCreating = 1;
constexpr size_t kHeaderFixed = 20;
constexpr size_t kRecordHead = 16; // slot, offset, length
constexpr size_t kChecksumSize = 8;

using qie::Fnv1a;
using qie::GetLittle;
using qie::PutLittle;

uint64_t SaltedChecksum(uint32_t salt, const unsigned char* bytes, size_t count)
{
    unsigned char saltBytes[4];
    for (int i = 0; i < 4; ++i)
        saltBytes[i] = static_cast<unsigned char>(salt >> (8 * i));
    return Fnv1a(bytes, count, Fnv1a(saltBytes, 4));
}

ustring Ascii(const char* text)
{
    ustring out;
    for (; *text; ++text)
        out.push_back(static_cast<unsigned char>(*text));
    return out;
}

void SyncFolder(const CFileSpec& folder, const FolderHandle* held = nullptr)
{
    if (held && held->IsOpen()) {
        if (const int failure = held->Sync())
            throw std::runtime_error("the index folder could not be synced: " + std::string(std::strerror(failure)));
        return;
    }
    CFile handle(folder);
    handle.Open(CBasicFile::kReadPrivileges);
    handle.Flush();
    handle.Close();
}

void ReadAll(CFile& file, long long offset, unsigned char* buffer, long long count)
{
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    long long done = 0;
    while (done < count) {
        const long long got = file.Read(reinterpret_cast<char*>(buffer) + done, count - done);
        if (got <= 0)
            throw std::runtime_error("a file of the index is shorter than its journal says");
        done += got;
    }
}

// True when the file at spec begins with the first count bytes of bytes.
bool StartsAs(const CFileSpec& spec, const std::vector<unsigned char>& bytes, size_t count)
{
    try {
        if (!spec.Exist())
            return false;
        CFile named(spec);
        named.Open(CBasicFile::kReadPrivileges);
        std::vector<unsigned char> head(count);
        const bool whole = named.GetLength() >= static_cast<long long>(count);
        if (whole)
            ReadAll(named, 0, head.data(), static_cast<long long>(count));
        named.Close();
        return whole && std::equal(head.begin(), head.end(), bytes.begin());
    } catch (const std::exception&) {
        return false;
    }
}

// True when the file of that name in the folder held begins with the first
// count bytes of bytes.
bool HeldStartsAs(const FolderHandle& held, const std::string& name, const std::vector<unsigned char>& bytes,
                  size_t count)
{
    std::vector<unsigned char> head(count);
    return held.ReadAt(name, 0, head.data(), count) == 0 && std::equal(head.begin(), head.end(), bytes.begin());
}

// Removes the file at spec: through the folder held when it is (another
// folder moved to its path keeps its file), else by name.
void RemoveFile(const CFileSpec& spec, const FolderHandle* held)
{
    if (!held || !held->IsOpen()) {
        CFile(spec).Delete();
        return;
    }
    const int failure = held->Remove(spec.FileName8bit());
    if (failure != 0 && failure != ENOENT)
        throw std::runtime_error("a file of the index could not be removed: " + std::string(std::strerror(failure)));
}

void WriteAll(CFile& file, long long offset, const unsigned char* data, long long count)
{
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    file.Write(reinterpret_cast<const char*>(data), count);
}

struct Record {
    int slot;
    long long offset;
    const unsigned char* bytes;
    long long length;
};

// The length of the record or batch mark of this journal (salt) that starts
// at `at`, 0 when none does. Old bytes are saved a page at a time, so a record
// covers at most one page, from a page's start.
size_t EntryAt(const std::vector<unsigned char>& journal, size_t at, uint32_t salt)
{
    if (at + kRecordHead + kChecksumSize > journal.size())
        return 0;
    const unsigned char* head = journal.data() + at;
    const int32_t slot = static_cast<int32_t>(GetLittle(head, 4));
    const long long offset = static_cast<long long>(GetLittle(head + 4, 8));
    const long long length = static_cast<int32_t>(GetLittle(head + 12, 4));
    const bool mark = slot == kMarkSlot && length == 0;
    const bool record = slot >= 0 && slot < CIndexJournal::kSlotCount && length > 0 &&
                        length <= CIndexJournal::kPageSize && offset >= 0 && offset % CIndexJournal::kPageSize == 0;
    if (!mark && !record)
        return 0;
    const size_t body = kRecordHead + static_cast<size_t>(length);
    if (at + body + kChecksumSize > journal.size() || SaltedChecksum(salt, head, body) != GetLittle(head + body, 8))
        return 0;
    return body + kChecksumSize;
}

// Whether a record or mark of this journal follows `from`: the entry that did
// not verify there is then damage, not the torn end of the last write.
bool EntryFollows(const std::vector<unsigned char>& journal, size_t from, uint32_t salt)
{
    for (size_t at = from + 1; at + kRecordHead + kChecksumSize <= journal.size(); ++at)
        if (EntryAt(journal, at, salt) > 0)
            return true;
    return false;
}

// Puts a synced journal back; false when it cannot be applied or does not
// verify.
// stillOwn, when given, is asked once every file is open, before anything is
// written: false leaves the files as they are. Files absent at the last
// flush are removed through held when it is given.
bool Apply(const CFileSpec& folder, const ustring& baseName, const std::vector<unsigned char>& journal,
           uint32_t salt, const std::vector<long long>& lengths, size_t recordsStart,
           const std::function<bool()>& stillOwn = {}, const FolderHandle* held = nullptr)
{
    const int slots = static_cast<int>(lengths.size());
    std::vector<Record> records;
    size_t at = recordsStart;
    while (at < journal.size()) {
        const size_t size = EntryAt(journal, at, salt);
        if (size == 0) {
            // Only the end of the last write may be cut or torn: it was never
            // synced, so the bytes it covers were never overwritten.
            if (EntryFollows(journal, at, salt))
                return false;
            break;
        }
        const unsigned char* head = journal.data() + at;
        at += size;
        const int slot = static_cast<int>(static_cast<int32_t>(GetLittle(head, 4)));
        if (slot == kMarkSlot)
            continue;
        const long long offset = static_cast<long long>(GetLittle(head + 4, 8));
        const long long length = static_cast<int32_t>(GetLittle(head + 12, 4));
        if (slot >= slots || lengths[static_cast<size_t>(slot)] < 0 ||
            offset + length > lengths[static_cast<size_t>(slot)])
            return false;
        records.push_back({slot, offset, head + kRecordHead, length});
    }

    // Every file is opened (and locked) before anything is written back.
    std::vector<std::unique_ptr<CFile>> files(static_cast<size_t>(slots));
    for (int slot = 0; slot < slots; ++slot) {
        CFileSpec spec(folder, baseName + Ascii(CIndexJournal::kExtensions[slot]), false);
        if (lengths[static_cast<size_t>(slot)] < 0)
            continue;
        if (!spec.Exist())
            return false;
        files[static_cast<size_t>(slot)] = std::make_unique<CFile>(spec);
        files[static_cast<size_t>(slot)]->Open(CBasicFile::kReadWritePrivileges);
    }
    if (stillOwn && !stillOwn())
        return false;
    // The first record of a page holds its flushed bytes: apply from the end.
    for (auto record = records.rbegin(); record != records.rend(); ++record)
        WriteAll(*files[static_cast<size_t>(record->slot)], record->offset, record->bytes, record->length);
    for (int slot = 0; slot < slots; ++slot) {
        CFileSpec spec(folder, baseName + Ascii(CIndexJournal::kExtensions[slot]), false);
        if (auto& file = files[static_cast<size_t>(slot)]) {
            file->SetEOF(lengths[static_cast<size_t>(slot)]);
            file->Flush();
            file->Close();
        } else if (held && held->IsOpen()) {
            RemoveFile(spec, held);
        } else if (spec.Exist()) {
            CFile(spec).Delete();
        }
    }
    SyncFolder(folder, held);
    return true;
}

} // namespace

const char* const CIndexJournal::kExtensions[kSlotCount] = {
    ".toc", ".words", ".map", ".mapCpt", ".data", ".dataCpt", ".del", ".temp", ".holes", ".holesCpt",
    ".docToc", ".docTocCpt", ".docData", ".docDataCpt", ".docSorted"};

CIndexJournal::CIndexJournal()
{
    for (int slot = 0; slot < kSlotCount; ++slot) {
        mGuards[slot].owner = this;
        mGuards[slot].slot = slot;
    }
}

CIndexJournal::~CIndexJournal()
{
    try {
        Detach();
    } catch (...) {
    }
}

int CIndexJournal::SlotOf(const ustring& extension)
{
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (extension == Ascii(kExtensions[slot]))
            return slot;
    return -1;
}

int CIndexJournal::SlotOf(const char* extension)
{
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (std::strcmp(extension, kExtensions[slot]) == 0)
            return slot;
    return -1;
}

CIndexJournal::Found CIndexJournal::Recover(const CFileSpec& folder, const ustring& baseName, bool writable)
{
    const CFileSpec spec(folder, baseName + Ascii(kJournalExtension), false);
    if (!spec.Exist())
        return Found::kNothing;
    if (writable) {
        // A writer holds the set's files while it has the set open, and its
        // journal is made before it is opened and locked: the journal of a
        // set held elsewhere is left alone, and the open fails on the lock.
        const CFileSpec toc(folder, baseName + Ascii(kExtensions[0]), false);
        if (toc.Exist()) {
            CFile held(toc);
            held.Open(CBasicFile::kReadWritePrivileges);
            held.Close();
        }
    }
    CFile file(spec);
    // A writer that still works on the set holds the journal's lock.
    file.Open(writable ? CBasicFile::kReadWritePrivileges : CBasicFile::kReadPrivileges);
    std::vector<unsigned char> journal(static_cast<size_t>(file.GetLength()));
    if (!journal.empty())
        ReadAll(file, 0, journal.data(), static_cast<long long>(journal.size()));

    const size_t headerEnd = kHeaderFixed + 8 * kSlotCount;
    const uint64_t version = journal.size() >= kHeaderFixed ? GetLittle(journal.data() + 4, 4) : 0;
    const bool verified = journal.size() >= headerEnd + kChecksumSize && GetLittle(journal.data(), 4) == kMagic &&
                          (version == kVersion || version == kFirstVersion) &&
                          GetLittle(journal.data() + 16, 4) == kSlotCount &&
                          Fnv1a(journal.data(), headerEnd) == GetLittle(journal.data() + headerEnd, 8);
    if (!verified) {
        // The header is synced whole before any file of the set changes: one
        // cut short was never synced, and nothing changed. A whole one that
        // does not verify is damage: the set cannot be put back.
        if (journal.size() >= headerEnd + kChecksumSize)
            return writable ? Found::kUnreadable : Found::kPending;
        if (!writable)
            return Found::kNothing;
        file.Close();
        CFile(spec).Delete();
        SyncFolder(folder);
        return Found::kNothing;
    }
    if (GetLittle(journal.data() + 12, 4) & kFlagCreating)
        return Found::kCreation;
    if (!writable)
        return Found::kPending;
    std::vector<long long> lengths(kSlotCount);
    for (int slot = 0; slot < kSlotCount; ++slot)
        lengths[static_cast<size_t>(slot)] =
            static_cast<long long>(GetLittle(journal.data() + kHeaderFixed + 8 * static_cast<size_t>(slot), 8));
    if (!Apply(folder, baseName, journal, static_cast<uint32_t>(GetLittle(journal.data() + 8, 4)), lengths,
               headerEnd + kChecksumSize))
        return Found::kUnreadable;
    file.Close();
    CFile(spec).Delete();
    SyncFolder(folder);
    return Found::kRestored;
}

ustring CIndexJournal::FileName(const char* extension) const
{
    return mBaseName + Ascii(extension);
}

void CIndexJournal::Attach(const CFileSpec& folder, const ustring& baseName, bool enabled,
                           const FolderIdentity& identity)
{
    Detach();
    mFolder = std::make_unique<CFileSpec>(folder);
    mFolderIdentity = identity;
    mBaseName = baseName;
    mEnabled = enabled;
    mCreating = false;
}

void CIndexJournal::Detach()
{
    if (mJournal) {
        std::unique_ptr<CFile> journal = std::move(mJournal);
        if (journal->IsOpen())
            journal->Close();
    }
    Reset();
    for (SlotState& slot : mSlots)
        slot.file = nullptr;
}

void CIndexJournal::Reset()
{
    mActive = false;
    mPending.clear();
    mJournalEnd = 0;
    for (SlotState& slot : mSlots) {
        slot.flushedLength = -1;
        slot.pendingLength = -1;
        slot.savedPages.clear();
    }
}

void CIndexJournal::Register(int slot, CFile* file)
{
    if (slot >= 0 && slot < kSlotCount)
        mSlots[slot].file = file;
}

CFileChangeGuard* CIndexJournal::Guard(int slot)
{
    return slot >= 0 && slot < kSlotCount ? &mGuards[slot] : nullptr;
}

void CIndexJournal::BeforeCreate()
{
    if (mEnabled)
        Start();
}

void CIndexJournal::SaveFirstPages()
{
    if (!mEnabled)
        return;
    Start();
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (mSlots[slot].file && mSlots[slot].flushedLength > 0)
            Save(slot, 0, std::min(kPageSize, mSlots[slot].flushedLength));
}

void CIndexJournal::Start()
{
    if (mActive || !mEnabled)
        return;
    if (!mFolder)
        throw std::logic_error("the index journal has no folder");
    if (mFolderIdentity.Differs(FolderIdentity::At(mFolder->FullPath8bit())))
        throw std::runtime_error("the index folder was replaced by another one");
    const CFileSpec spec(*mFolder, FileName(kJournalExtension), false);
    if (spec.Exist()) {
        // A start that never got synced, or the live journal of another
        // writer making the set, which holds its lock: the open fails on it.
        CFile leftover(spec);
        leftover.Open(CBasicFile::kReadWritePrivileges);
        leftover.Delete();
        leftover.Close();
    }

    std::random_device random;
    mSalt = random();
    std::vector<unsigned char> header;
    PutLittle(header, kMagic, 4);
    PutLittle(header, kVersion, 4);
    PutLittle(header, mSalt, 4);
    PutLittle(header, mCreating ? kFlagCreating : 0, 4);
    PutLittle(header, kSlotCount, 4);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const CFileSpec file(*mFolder, FileName(kExtensions[slot]), false);
        SlotState& state = mSlots[slot];
        state.flushedLength = file.Exist() ? CFile(file).GetLength() : -1;
        state.pendingLength = -1;
        state.savedPages.assign(
            state.flushedLength > 0 ? static_cast<size_t>((state.flushedLength + kPageSize - 1) / kPageSize) : 0,
            false);
        PutLittle(header, static_cast<uint64_t>(state.flushedLength), 8);
    }
    PutLittle(header, Fnv1a(header.data(), header.size()), 8);

    auto journal = std::make_unique<CFile>(spec);
    journal->Create();
    journal->Open(CBasicFile::kReadWritePrivileges);
    if (mCreating && !mSlots[0].file) {
        // Another writer may have made the set since this one found none:
        // this one's rollback would delete that set's files. The journal
        // goes and the open fails on the set's lock, or as the create of its
        // table of contents did.
        const CFileSpec toc(*mFolder, FileName(kExtensions[0]), false);
        if (toc.Exist()) {
            journal->Delete();
            journal->Close();
            CFile held(toc);
            held.Open(CBasicFile::kReadWritePrivileges);
            held.Close();
            CFile(toc).Create();
        }
    }
    WriteAll(*journal, 0, header.data(), static_cast<long long>(header.size()));
    journal->Flush();
    SyncFolder(*mFolder);
    mJournal = std::move(journal);
    mJournalEnd = static_cast<long long>(header.size());
    mActive = true;
}

void CIndexJournal::Save(int slot, long long offset, long long count)
{
    if (!mEnabled || count <= 0 || offset < 0)
        return;
    Start();
    SlotState& state = mSlots[slot];
    if (state.pendingLength >= 0 && offset + count > state.pendingLength)
        state.pendingLength = offset + count >= state.flushedLength ? -1 : offset + count;
    const long long end = std::min(offset + count, state.flushedLength);
    if (end <= offset)
        return; // appended past the flushed end
    if (!state.file)
        throw std::logic_error("a file of the index is written before the journal knows it");
    for (long long page = offset / kPageSize; page <= (end - 1) / kPageSize; ++page) {
        if (state.savedPages[static_cast<size_t>(page)])
            continue;
        const long long start = page * kPageSize;
        const long long length = std::min(kPageSize, state.flushedLength - start);
        const size_t at = mPending.size();
        PutLittle(mPending, static_cast<uint32_t>(slot), 4);
        PutLittle(mPending, static_cast<uint64_t>(start), 8);
        PutLittle(mPending, static_cast<uint32_t>(length), 4);
        mPending.resize(at + kRecordHead + static_cast<size_t>(length));
        ReadAll(*state.file, start, mPending.data() + at + kRecordHead, length);
        PutLittle(mPending, SaltedChecksum(mSalt, mPending.data() + at, kRecordHead + static_cast<size_t>(length)), 8);
        state.savedPages[static_cast<size_t>(page)] = true;
    }
}

void CIndexJournal::SyncJournal()
{
    if (mPending.empty())
        return;
    // The mark ends the batch: a record that fails its checksum before a
    // mark was synced, so it is damage.
    const size_t at = mPending.size();
    PutLittle(mPending, static_cast<uint32_t>(kMarkSlot), 4);
    PutLittle(mPending, static_cast<uint64_t>(mJournalEnd + static_cast<long long>(at)), 8);
    PutLittle(mPending, 0, 4);
    PutLittle(mPending, SaltedChecksum(mSalt, mPending.data() + at, kRecordHead), 8);
    WriteAll(*mJournal, mJournalEnd, mPending.data(), static_cast<long long>(mPending.size()));
    mJournal->Flush();
    mJournalEnd += static_cast<long long>(mPending.size());
    mPending.clear();
}

long long CIndexJournal::AllowedLength(int slot, long long length)
{
    if (!mEnabled)
        return length;
    Start();
    SlotState& state = mSlots[slot];
    if (length < state.flushedLength) {
        state.pendingLength = length;
        return state.flushedLength;
    }
    state.pendingLength = -1;
    return length;
}

void CIndexJournal::Commit()
{
    if (!mActive)
        return;
    std::vector<std::pair<CFile*, long long>> cuts;
    for (const SlotState& state : mSlots)
        if (state.pendingLength >= 0 && state.file)
            cuts.emplace_back(state.file, state.pendingLength);
    // Whatever fails below, the next change starts a fresh journal.
    std::unique_ptr<CFile> journal = std::move(mJournal);
    Reset();
    journal->Close();
    CFile(CFileSpec(*mFolder, FileName(kJournalExtension), false)).Delete();
    SyncFolder(*mFolder);
    for (const auto& [file, length] : cuts) {
        file->SetEOF(length);
        file->Flush();
    }
}

void CIndexJournal::Rollback()
{
    if (!mActive || !mFolder)
        return;
    mPending.clear();
    // Held before the journal is looked at: once the journal read through it
    // is this one, the removals go to this set's folder wherever it is moved.
    FolderHandle held;
    held.Open(mFolder->FullPath8bit());
    // Read back through its own descriptor, its lock kept until it is gone:
    // by name, the journal could be another's (an opener that recovered this
    // one meanwhile, then began its own).
    std::unique_ptr<CFile> file = std::move(mJournal);
    Reset();
    if (!file)
        throw std::logic_error("the index journal is not open");
    const CFileSpec spec(*mFolder, FileName(kJournalExtension), false);
    std::vector<unsigned char> journal(static_cast<size_t>(file->GetLength()));
    const size_t headerEnd = kHeaderFixed + 8 * kSlotCount;
    if (journal.size() < headerEnd + kChecksumSize)
        throw std::runtime_error("the index journal is shorter than its header");
    ReadAll(*file, 0, journal.data(), static_cast<long long>(journal.size()));
    // The files are put back by name: only while the journal at its name is
    // this one (its salt drawn at random) is the folder the set's own, not
    // another that took its place.
    if (!StartsAs(spec, journal, headerEnd + kChecksumSize) ||
        (held.IsOpen() && !HeldStartsAs(held, spec.FileName8bit(), journal, headerEnd + kChecksumSize)))
        throw std::runtime_error("the index journal is no longer in the index folder");
    std::vector<long long> lengths(kSlotCount);
    for (int slot = 0; slot < kSlotCount; ++slot)
        lengths[static_cast<size_t>(slot)] =
            static_cast<long long>(GetLittle(journal.data() + kHeaderFixed + 8 * static_cast<size_t>(slot), 8));
    // Looked at again once the files are open: those opened after another
    // folder took the set's place are that folder's.
    bool moved = false;
    const auto stillOwn = [&] {
        moved = !StartsAs(spec, journal, headerEnd + kChecksumSize);
        return !moved;
    };
    if (!Apply(*mFolder, mBaseName, journal, static_cast<uint32_t>(GetLittle(journal.data() + 8, 4)), lengths,
               headerEnd + kChecksumSize, stillOwn, &held))
        throw std::runtime_error(moved ? "the index journal is no longer in the index folder"
                                       : "the index journal cannot be applied");
    RemoveFile(spec, &held);
    file->Close();
    SyncFolder(*mFolder, &held);
}
