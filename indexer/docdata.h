#pragma once
// The document data record: the packed per-document record the index engine
// keeps beside each document, sorted by its path. DocDataFormat packs and
// unpacks it in the layout of the index's version, orders and byte-swaps it
// for the engine, and turns it into the Document element of a result list.
//
// Layout, no padding, integers in host order in memory (the engine swaps
// them to and from the index files' order), strings UTF-8 ended by a zero:
//   modification date   int32                all versions
//   size                uint32               all; >= 2^31: 0x80000000 | size / 2^20
//   item type           uint16               from 2.0
//   flags               uint8                from 2.0: bit 0 contents indexed,
//                                            bit 1 visible (read from 2.3), bits 2-4 label,
//                                            bit 5 contents read while the file
//                                            may still have been changing
//   path                string               all
//   title, author       string, string       from 1.2
//   attribute date      int32                from 2.2
//   document date       int32                from 2.2
//   language, tags      string, string       from 2.3
//   display name        string               from 2.3; 0x01: the same as the title
// Absent fields read as: empty strings, both later dates equal to the
// modification date, visible true, item type, flags and label 0.
//
// Records come from disk: every reader stays inside the record's bytes. A
// string without its zero, or a record cut short, is reported as damaged
// (ExtractDocData false) and never read past.
//
// Threads: the engine calls CompareDocData and SwapDocData under its own
// mutex; SetVersion and SetPrefixMode are the indexer thread's, made while
// the engine is not using the object.

#include <mxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/wimbrel.h"
#include "foundation/net/xmlhelper.h"

// The record version of new indexes.
inline constexpr unsigned kCurrentDocDataMajor = 2;
inline constexpr unsigned kCurrentDocDataMinor = 3;

// Sizes of 2^31 bytes and more are stored in whole MiB with the top bit set.
inline constexpr uint32_t kDocDataLargeSizeFlag = 0x80000000u;
inline constexpr int kDocDataLargeSizeShift = 20;
// The display name stored when it equals the title.
inline constexpr char kDisplayNameSameAsTitle[] = "\x01";

// Flag bits of the record.
inline constexpr uint8_t kDocDataContentsIndexed = 0x01;
inline constexpr uint8_t kDocDataVisible = 0x02;
inline constexpr int kDocDataLabelShift = 2;
inline constexpr unsigned kDocDataLabelMask = 7;
inline constexpr uint8_t kDocDataContentsUnsettled = 0x20;

// A packed record, owned by its holder.
struct DocData {
    std::vector<char> mData;

    int Size() const { return static_cast<int>(mData.size()); }
    const char* Data() const { return mData.data(); }
};

// The fields of a record. Unpacked strings point into the record (or at a
// constant empty string) and live as long as the record.
struct DocDataFields {
    const char* mPath = "";
    const char* mTitle = "";
    const char* mAuthor = "";
    int mModificationDate = 0;  // seconds since 1970 UTC, 32 bits
    int mAttributeChangeDate = 0;
    int mDocumentDate = 0;  // 0: none
    long long mFileSize = 0;
    unsigned mItemType = 0;  // WBItemType
    bool mContentsIndexed = false;
    // Read within the file date's resolution of its last change: read again
    // (contents indexed false), though counted once.
    bool mContentsUnsettled = false;
    bool mVisible = true;
    const char* mLanguage = "";
    const char* mTags = "";
    unsigned mLabel = 0;  // 0 to 7
    const char* mDisplayName = "";
};

// One record of a result list being read: where it lies in a shared buffer.
struct DocDataItem {
    int mDocID = 0;
    int mOffset = 0;
    int mSize = 0;
};

bool OrderDocDataByDocID(const DocDataItem& a, const DocDataItem& b);

class DocDataFormat : public WimbrelDocDataComparator, public WimbrelDocDataSwapper {
public:
    DocDataFormat(unsigned major = kCurrentDocDataMajor, unsigned minor = kCurrentDocDataMinor);

    // The index's record version; every record is read and written in it.
    void SetVersion(unsigned major, unsigned minor);
    unsigned Major() const { return mMajor; }
    unsigned Minor() const { return mMinor; }
    // Whether the version is major.minor or later.
    bool AtLeast(unsigned major, unsigned minor) const;

    // Prefix mode: a path that is a prefix of another compares equal to it
    // (while all documents at or inside a folder are looked up).
    void SetPrefixMode(bool prefix) { mPrefixMode = prefix; }
    bool PrefixMode() const { return mPrefixMode; }

    void AllocDocData(const DocDataFields& fields, DocData& out) const;
    // False when the record is damaged: the fields read before the damage are
    // set, the others keep their absent values.
    bool ExtractDocData(const char* data, int size, DocDataFields& fields) const;
    bool ExtractDocData(const DocData& record, DocDataFields& fields) const;

    // Orders records by path, byte-wise (a shorter equal prefix first); in
    // prefix mode equal over the shorter length, 1 when a is the longer.
    int CompareDocData(Wimbrel* engine, void* recordA, int sizeA, void* recordB, int sizeB) override;
    // Reverses the bytes of the record's integers in place.
    void SwapDocData(Wimbrel* engine, void* record, int size) override;

    // Appends one Document element to parent: ID, Rank (when rank >= 0) and,
    // when a record is given, its data. homePath: the user's home folder; a
    // document inside it gets Account "~".
    void PrepareResult(int docID, float rank, const char* record, unsigned size, mxml_node_t* parent,
                       const std::string& homePath) const;
    // The same Document element written as text, byte for byte as the tree
    // PrepareResult builds is saved.
    void WriteResult(int docID, float rank, const char* record, unsigned size, XMLTextWriter& out,
                     const std::string& homePath) const;

private:
    template <class Sink>
    void EmitResult(int docID, float rank, const char* record, unsigned size, Sink& out,
                    const std::string& homePath) const;

    // Where the path starts in a record of this version.
    size_t PathOffset() const;

    unsigned mMajor;
    unsigned mMinor;
    bool mPrefixMode = false;
};
