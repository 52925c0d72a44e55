// Loads folding and category tables from arbitrary bytes in their packed
// stream forms, then maps and classifies units with them.
//
// The mapping stream is also read by a plain reader of our own here: the
// table must accept exactly the streams it accepts and then map every unit
// the way it says.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/text/unicodecategorytable.h"
#include "foundation/text/unicodemappingtable.h"

namespace {

constexpr int kRecordBytes = 1 + CUnicodeCategoryTable::kPageBytes;
constexpr int kMaxProbeUnits = 512;

// What a loaded mapping page says: offsets by low byte, and the pool.
struct ExpectedPage {
  std::vector<unsigned short> pool;
  std::array<int, 256> index;
};

class Reader {
public:
  Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool Has(size_t n) const { return n <= mSize - mPos; }
  bool AtEnd() const { return mPos == mSize; }
  unsigned Byte() { return mData[mPos++]; }
  unsigned Unit() { unsigned high = Byte(); return (high << 8) | Byte(); }

private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
};

bool ReadExpected(const uint8_t* data, size_t size, std::map<unsigned, ExpectedPage>& pages) {
  Reader in(data, size);
  while (!in.AtEnd()) {
    if (!in.Has(3)) return false;
    const unsigned number = in.Byte();
    ExpectedPage page;
    page.index.fill(-1);
    const size_t poolLength = in.Unit();
    if (!in.Has(2 * poolLength + 2)) return false;
    for (size_t i = 0; i < poolLength; ++i) page.pool.push_back(static_cast<unsigned short>(in.Unit()));
    const unsigned first = in.Byte(), last = in.Byte();
    if (first > last || !in.Has(2 * (last - first + 1))) return false;
    for (unsigned low = first; low <= last; ++low) {
      const int offset = static_cast<int16_t>(in.Unit());
      if (offset != -1 && (offset < 0 || static_cast<size_t>(offset) >= poolLength ||
                           offset + 1 + static_cast<size_t>(page.pool[offset]) > poolLength))
        return false;
      page.index[low] = offset;
    }
    pages[number] = page;
  }
  return true;
}

ustring ExpectedMapping(const std::map<unsigned, ExpectedPage>& pages, const ustring& text) {
  ustring out;
  for (unsigned short c : text) {
    auto page = pages.find(c >> 8);
    const int offset = page == pages.end() ? -1 : page->second.index[c & 0xFF];
    if (offset == -1) {
      out.push_back(c);
      continue;
    }
    const std::vector<unsigned short>& pool = page->second.pool;
    for (unsigned k = 1; k <= pool[offset]; ++k)
      if (pool[offset + k] != CUnicodeMappingTable::kNoOutput) out.push_back(pool[offset + k]);
  }
  return out;
}

// Units to probe: every unit that the input's byte pairs spell, so that the
// pages the stream names are hit.
ustring ProbeUnits(const uint8_t* data, size_t size) {
  ustring units;
  for (size_t i = 0; i + 1 < size && units.size() < kMaxProbeUnits; ++i)
    units.push_back(static_cast<unsigned short>(data[i] << 8 | data[i + 1]));
  return units;
}

void CheckMapping(const uint8_t* data, size_t size, const ustring& probe) {
  std::map<unsigned, ExpectedPage> expected;
  const bool valid = ReadExpected(data, size, expected);

  // Built once: the constructor loads the default folding, which every load
  // below replaces.
  static CUnicodeMappingTable& table = *new CUnicodeMappingTable;
  const bool loaded = table.LoadMappingTable(reinterpret_cast<const signed char*>(data), static_cast<int>(size));
  FUZZ_CHECK(loaded == valid);
  if (!loaded) expected.clear(); // a refused stream leaves the table empty
  ustring mapped;
  table.MapText(probe, mapped);
  FUZZ_CHECK(mapped == ExpectedMapping(expected, probe));

  // Loading again replaces the pages; unloading leaves every unit unmapped.
  FUZZ_CHECK(table.LoadMappingTable(reinterpret_cast<const signed char*>(data), static_cast<int>(size)) == valid);
  table.UnloadMappingTable();
  table.MapText(probe, mapped);
  FUZZ_CHECK(mapped == probe);
}

void CheckCategories(const uint8_t* data, size_t size, const ustring& probe) {
  CUnicodeCategoryTable table;
  const bool loaded =
      table.LoadCategoryTable(reinterpret_cast<const signed char*>(data), static_cast<int>(size));
  FUZZ_CHECK(loaded == (size % kRecordBytes == 0));
  // Expected membership: the last record for a page wins.
  std::array<const uint8_t*, CUnicodeCategoryTable::kPageCount> pages{};
  if (loaded)
    for (size_t pos = 0; pos < size; pos += kRecordBytes) pages[data[pos]] = data + pos + 1;

  int firstIn = -1, firstOut = -1;
  for (size_t i = 0; i < probe.size(); ++i) {
    const unsigned short c = probe[i];
    const uint8_t* page = pages[c >> 8];
    const bool member = page != nullptr && ((page[(c & 0xFF) >> 3] >> (c & 7)) & 1) != 0;
    FUZZ_CHECK(table.IsInCategory(c) == member);
    if (member && firstIn < 0) firstIn = static_cast<int>(i);
    if (!member && firstOut < 0) firstOut = static_cast<int>(i);
  }
  unsigned int index = 0;
  const int count = static_cast<int>(probe.size());
  FUZZ_CHECK(table.FindFirstOfCategory(probe.data(), count, index) == (firstIn >= 0));
  if (firstIn >= 0) FUZZ_CHECK(index == static_cast<unsigned>(firstIn));
  FUZZ_CHECK(table.FindFirstNotOfCategory(probe.data(), count, index) == (firstOut >= 0));
  if (firstOut >= 0) FUZZ_CHECK(index == static_cast<unsigned>(firstOut));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) return 0;
  const ustring probe = ProbeUnits(data, size);
  CheckMapping(data, size, probe);
  CheckCategories(data, size, probe);
  return 0;
}
