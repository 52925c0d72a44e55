// Document data records from arbitrary bytes, as a damaged index file would
// hand them over.
//
// Input: byte 0 picks the record version (low 3 bits) and the compare mode
// (bit 3); the rest is the record, copied into a buffer of exactly its size.
// Checks that unpacking never leaves the record and that its strings end
// inside it, that swapping twice gives the record back and never changes
// whether it unpacks, that a record packed from the unpacked fields unpacks
// to the same fields, that a record compares equal to itself and the normal
// order is antisymmetric, and that a result Document can be built from it.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/docdata.h"

namespace {

struct Version {
  unsigned major;
  unsigned minor;
};
constexpr Version kVersions[] = {{1, 0}, {1, 2}, {2, 0}, {2, 2}, {2, 3}, {2, 3}, {3, 0}, {0, 9}};

bool Inside(const char* text, const char* begin, size_t size) {
  if (text >= begin && text < begin + size)
    return std::memchr(text, 0, static_cast<size_t>(begin + size - text)) != nullptr;
  return *text == '\0';
}

bool SameFields(const DocDataFields& a, const DocDataFields& b) {
  return std::strcmp(a.mPath, b.mPath) == 0 && std::strcmp(a.mTitle, b.mTitle) == 0 &&
         std::strcmp(a.mAuthor, b.mAuthor) == 0 && a.mModificationDate == b.mModificationDate &&
         a.mAttributeChangeDate == b.mAttributeChangeDate && a.mDocumentDate == b.mDocumentDate &&
         a.mFileSize == b.mFileSize && a.mItemType == b.mItemType && a.mContentsIndexed == b.mContentsIndexed &&
         a.mVisible == b.mVisible && std::strcmp(a.mLanguage, b.mLanguage) == 0 &&
         std::strcmp(a.mTags, b.mTags) == 0 && a.mLabel == b.mLabel &&
         std::strcmp(a.mDisplayName, b.mDisplayName) == 0;
}

int Sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Version version = kVersions[data[0] & 7];
  const bool prefix = (data[0] & 8) != 0;
  const size_t length = size - 1;
  std::unique_ptr<char[]> record(new char[length ? length : 1]);
  if (length) std::memcpy(record.get(), data + 1, length);

  DocDataFormat format(version.major, version.minor);
  DocDataFields fields;
  const bool ok = format.ExtractDocData(record.get(), static_cast<int>(length), fields);
  for (const char* text : {fields.mPath, fields.mTitle, fields.mAuthor, fields.mLanguage, fields.mTags,
                           fields.mDisplayName})
    FUZZ_CHECK(Inside(text, record.get(), length));

  std::unique_ptr<char[]> swapped(new char[length ? length : 1]);
  if (length) std::memcpy(swapped.get(), record.get(), length);
  format.SwapDocData(nullptr, swapped.get(), static_cast<int>(length));
  DocDataFields swappedFields;
  FUZZ_CHECK(format.ExtractDocData(swapped.get(), static_cast<int>(length), swappedFields) == ok);
  format.SwapDocData(nullptr, swapped.get(), static_cast<int>(length));
  FUZZ_CHECK(length == 0 || std::memcmp(swapped.get(), record.get(), length) == 0);

  if (ok) {
    DocData packed;
    format.AllocDocData(fields, packed);
    DocDataFields again;
    FUZZ_CHECK(format.ExtractDocData(packed, again));
    FUZZ_CHECK(SameFields(fields, again));
  }

  format.SetPrefixMode(prefix);
  const int size32 = static_cast<int>(length);
  FUZZ_CHECK(format.CompareDocData(nullptr, record.get(), size32, record.get(), size32) == 0);
  if (!prefix) {
    static const char kOther[] = "\0\0\0\0\0\0\0\0\0\0\0/Users/a/b.txt";
    char other[sizeof kOther];
    std::memcpy(other, kOther, sizeof kOther);
    FUZZ_CHECK(Sign(format.CompareDocData(nullptr, record.get(), size32, other, sizeof other)) ==
               -Sign(format.CompareDocData(nullptr, other, sizeof other, record.get(), size32)));
  }

  mxml_node_t* parent = mxmlNewElement(MXML_NO_PARENT, "FoundDocuments");
  format.PrepareResult(1, 0.5f, record.get(), static_cast<unsigned>(length), parent, "/home/u");
  mxml_node_t* document = XMLHelper::NewXML(parent);
  std::string text;
  FUZZ_CHECK(XMLHelper::SaveToString(document, text));
  mxmlDelete(document);
  return 0;
}
