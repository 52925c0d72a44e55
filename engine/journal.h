#pragma once
// CIndexJournal: the rollback journal of an index file set. Between two
// flushes, before a byte that a file held at the last flush is overwritten
// for the first time, its page's old bytes go to base name + ".journal",
// which is synced before the overwrite. The journal starts with every file's
// length at the last flush (or "absent"), so that appends cost nothing but
// that length. A flush syncs every file, then deletes the journal: that is
// the commit point. An open that finds a journal puts the old pages back,
// cuts the files to their lengths (deleting the files that were absent),
// syncs them and removes the journal, giving the state of the last flush.
// A cut of a file below its flushed length waits until the commit.
//
// Journal layout (little-endian whatever the set's byte order):
//   header  0 magic 'QIEJ'   4 version   8 salt   12 flags (1: the set was
//           being created)   16 file count n   20 n lengths (int64, -1
//           absent)   20 + 8n checksum (64-bit, over the header before it)
//   records slot (int32), offset (int64, a page's start), length (int32,
//           1 to a page), the old bytes, checksum (64-bit, over the salt and
//           the record before it)
//   marks   slot -1, offset (the mark's own position), length 0, checksum:
//           each synced batch of records ends with one (version 2)
// The per-journal salt keeps the records of an earlier journal from passing
// for this one's. Only the end of the last write may be cut short or torn: a
// record there was written after the last sync, so the bytes it covers were
// never overwritten, and the records before it are applied. A record that
// fails its checksum with a record or mark of this journal after it, or a
// whole header that fails, is damage: the journal is not applied (kUnreadable).
//
// Owned by one engine and used under its mutex; not thread-safe.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cachedfile.h"
#include "engine/folderidentity.h"
#include "foundation/core/ustring.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"

class CIndexJournal {
public:
    // The set's files by slot; the journal's header lists them in this order.
    static constexpr int kSlotCount = 15;
    static const char* const kExtensions[kSlotCount];
    static constexpr const char* kJournalExtension = ".journal";
    // Old bytes are kept a page at a time.
    static constexpr long long kPageSize = 4096;

    enum class Found {
        kNothing,   // no journal, or one that was never synced (removed)
        kRestored,  // the last flushed state was put back
        kCreation,  // a new set was being created: there is no flushed state
        kPending,   // a journal is there but the open is read-only
        kUnreadable // a synced journal that cannot be applied
    };

    CIndexJournal();
    ~CIndexJournal();
    CIndexJournal(const CIndexJournal&) = delete;
    CIndexJournal& operator=(const CIndexJournal&) = delete;

    // Looks for a journal left in folder and, when writable, applies it.
    static Found Recover(const CFileSpec& folder, const ustring& baseName, bool writable);
    static int SlotOf(const ustring& extension);
    static int SlotOf(const char* extension);

    // Protects the set in folder from now on; disabled, the journal keeps
    // nothing (used to measure what it costs). A journal is never started
    // in a folder other than identity (the set's own) found at its path.
    void Attach(const CFileSpec& folder, const ustring& baseName, bool enabled,
                const FolderIdentity& identity = FolderIdentity{});
    // Closes the journal file; a journal still on disk stays for recovery.
    void Detach();
    // The journal about to be started marks a set being created.
    void SetCreating(bool creating) { mCreating = creating; }
    // The open file of a slot: old bytes are read from it, commits cut it.
    void Register(int slot, CFile* file);
    CFileChangeGuard* Guard(int slot);
    // A file of the set is about to be created.
    void BeforeCreate();
    // Keeps the first page of every file (where a flush writes its stamp)
    // with the next Sync, so that one sync covers them all.
    void SaveFirstPages();
    // What was saved is safe on disk.
    void Sync() { SyncJournal(); }
    // Every file and the folder are synced: the journal goes (commit point),
    // then the cuts that waited are made.
    void Commit();
    // Puts back the last flushed state now (an open that failed); the
    // registered files must be closed first.
    void Rollback();
    bool IsActive() const { return mActive; }
    bool IsAttached() const { return mFolder != nullptr; }

private:
    class SlotGuard : public CFileChangeGuard {
    public:
        void Save(long long offset, long long count) override { owner->Save(slot, offset, count); }
        void Sync() override { owner->SyncJournal(); }
        long long AllowedLength(long long length) override { return owner->AllowedLength(slot, length); }
        CIndexJournal* owner = nullptr;
        int slot = 0;
    };
    struct SlotState {
        CFile* file = nullptr;
        long long flushedLength = -1; // -1: absent at the last flush
        long long pendingLength = -1; // a cut that waits for the commit
        std::vector<bool> savedPages;
    };

    void Start();
    void Save(int slot, long long offset, long long count);
    void SyncJournal();
    long long AllowedLength(int slot, long long length);
    ustring FileName(const char* extension) const;
    void Reset();

    std::unique_ptr<CFileSpec> mFolder;
    FolderIdentity mFolderIdentity;
    ustring mBaseName;
    bool mEnabled = true;
    bool mCreating = false;
    bool mActive = false;
    uint32_t mSalt = 0;
    std::unique_ptr<CFile> mJournal;
    long long mJournalEnd = 0;
    std::vector<unsigned char> mPending; // records not yet written
    SlotState mSlots[kSlotCount];
    SlotGuard mGuards[kSlotCount];
};
