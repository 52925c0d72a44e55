#pragma once
// Membership of UTF-16 code units in a character category, one bit per unit
// in 256 pages of 32 bytes (unit c is bit c & 7 of byte (c & 0xFF) >> 3);
// pages without members are absent. The table owns its pages.
//
// Two shared tables hold the Unicode 3.2 word characters of the Basic
// Multilingual Plane: letters and numbers, and letters, numbers and
// non-spacing or enclosing marks (the one words are split with). They are
// made on first use from their compiled-in pages, are read-only and may be
// used from any thread.
// Surrogate units belong to no category.

struct UnicodeCategoryPage;

class CUnicodeCategoryTable {
public:
    CUnicodeCategoryTable();
    ~CUnicodeCategoryTable();
    CUnicodeCategoryTable(const CUnicodeCategoryTable&) = delete;
    CUnicodeCategoryTable& operator=(const CUnicodeCategoryTable&) = delete;

    // General categories Lu, Ll, Lt, Lm, Lo, Nd, Nl, No.
    static const CUnicodeCategoryTable* GetLetterNumberTable();
    // The above plus Mn and Me.
    static const CUnicodeCategoryTable* GetLetterNumberNSMTable();

    // Replaces the pages by those of a packed stream: records of the page
    // number (1 byte) and its 32 bytes of bits. Returns false, leaving the
    // table empty, when the stream ends inside a record.
    bool LoadCategoryTable(const signed char* data, int length);
    // Frees every page.
    void UnloadCategoryTable();
    // Forgets every page without freeing it.
    void InitCategoryTable();

    bool IsInCategory(unsigned short c) const
    {
        const unsigned char* page = mPages[c >> 8];
        return page != nullptr && ((page[(c & 0xFF) >> 3] >> (c & 7)) & 1) != 0;
    }

    // Index of the first of the count units that is (is not) a member.
    bool FindFirstOfCategory(const unsigned short* text, int count, unsigned int& index) const;
    bool FindFirstNotOfCategory(const unsigned short* text, int count, unsigned int& index) const;

    static constexpr int kPageCount = 256;
    static constexpr int kPageBytes = 32;

private:
    // Over pages it does not own (the shared tables').
    CUnicodeCategoryTable(const UnicodeCategoryPage* pages, int count);

    const unsigned char* mPages[kPageCount];
    bool mOwnsPages = true;
};
