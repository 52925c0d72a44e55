// test-labels: allocator
// Truncated and hostile stream input: every reader fails with
// std::out_of_range, quickly, without allocating the announced size, and
// leaves its target as it was. The label gives the test a program of its
// own: the operator new it replaces would stand in for the sanitizers' in
// every test of a shared program.

#include "foundation/core/binstream.h"

#include "foundation/core/membinstream.h"
#include "foundation/core/memblock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Records the largest single operator new request of this test program.
static std::atomic<std::size_t> gLargestNew{0};

// The array and nothrow forms of new forward here by default, so the buffers of vectors, strings
// and other containers are counted too. Direct malloc calls are not seen.
void* operator new(std::size_t n) {
  std::size_t seen = gLargestNew.load();
  // A failed exchange reloads seen with the current maximum, so the loop ends as soon as another
  // thread has recorded a value at least as large as n. The body has nothing left to do.
  while (n > seen && !gLargestNew.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for size 0; hence at least one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC pairs the replaced operator new with its own delete and warns about free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced along with the plain one, since the compiler may call either for
// memory that came from malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using B = std::vector<unsigned char>;
using ustr = std::basic_string<unsigned short>;
// 1 MiB lies far above what a refused read needs and far below the 4 GiB lengths announced in the
// cases.
constexpr std::size_t kSmall = 1 << 20;

// Writing leaves the cursor behind the last byte, so it is moved back to the start; otherwise
// every read would fail at once, whatever the bytes.
membinstream Holding(int32_t mode, const B& bytes) {
  membinstream s(mode);
  s.Write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  s.SetCursorPos(0, basic_binstream::kFromStart);
  return s;
}

struct Case {
  const char* name;
  B bytes;  // read in big-endian mode
  std::function<void(basic_binstream&)> read;
};

// The stream is built before the maximum is reset, so only allocations made during the read count.
// The checks are EXPECT, not ASSERT, so one failing case does not hide the later ones, and the
// name tells which it was.
void ExpectRefused(const Case& c) {
  membinstream s = Holding(basic_binstream::kBigEndian, c.bytes);
  gLargestNew = 0;
  EXPECT_THROW(c.read(s), std::out_of_range) << c.name;
  EXPECT_LT(gLargestNew.load(), kSmall) << c.name;
}

TEST(BinStreamBadInput, ValuesCutShort) {
  const Case cases[] = {
      {"bool at end", {}, [](basic_binstream& s) { bool v; s >> v; }},
      {"signed char at end", {}, [](basic_binstream& s) { signed char v; s >> v; }},
      {"short", {1}, [](basic_binstream& s) { short v; s >> v; }},
      {"int", {1, 2, 3}, [](basic_binstream& s) { int v; s >> v; }},
      {"unsigned int", {}, [](basic_binstream& s) { unsigned int v; s >> v; }},
      {"long long", {1, 2, 3, 4, 5, 6, 7}, [](basic_binstream& s) { long long v; s >> v; }},
      {"float", {0x3F, 0x80}, [](basic_binstream& s) { float v; s >> v; }},
      {"double", {0x3F}, [](basic_binstream& s) { double v; s >> v; }},
      {"string length", {0, 0}, [](basic_binstream& s) { std::string v; s >> v; }},
      {"ReadInt32", {0, 0, 0, 1, 0}, [](basic_binstream& s) { unsigned int v[2]; s.ReadInt32(v, 2); }},
      {"ReadInt16", {0}, [](basic_binstream& s) { unsigned short v[1]; s.ReadInt16(v, 1); }},
      {"ReadInt64", B(15, 0), [](basic_binstream& s) { unsigned long long v[2]; s.ReadInt64(v, 2); }},
  };
  for (const Case& c : cases) ExpectRefused(c);
}

TEST(BinStreamBadInput, AnnouncedLengthsBeyondTheBytesHeld) {
  const B fourGiB = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
  const B oneMore = {0, 0, 0, 4, 'a', 'b', 'c'};
  // The announced count 2 is less than the 3 bytes left, so comparing units with bytes would let
  // this through; the count has to be scaled to bytes first.
  const B oddUnits = {0, 0, 0, 2, 0, 'a', 0};  // 2 units need 4 bytes
  const Case cases[] = {
      {"string 4 GiB", fourGiB, [](basic_binstream& s) { std::string v; s >> v; }},
      {"string one more", oneMore, [](basic_binstream& s) { std::string v; s >> v; }},
      {"UTF-16 4 GiB units", fourGiB, [](basic_binstream& s) { ustr v; s >> v; }},
      {"UTF-16 half unit short", oddUnits, [](basic_binstream& s) { ustr v; s >> v; }},
      {"nested 4 GiB", fourGiB, [](basic_binstream& s) { membinstream v; s >> v; }},
      {"nested one more", oneMore, [](basic_binstream& s) { membinstream v; s >> v; }},
      {"memblock 4 GiB", fourGiB, [](basic_binstream& s) { memblock v; s >> v; }},
      {"memblock one more", oneMore, [](basic_binstream& s) { memblock v; s >> v; }},
      {"amortizedmemblock 4 GiB", fourGiB, [](basic_binstream& s) { amortizedmemblock v; s >> v; }},
      {"ReadInt64 huge count", {}, [](basic_binstream& s) { unsigned long long v; s.ReadInt64(&v, 1ul << 40); }},
  };
  for (const Case& c : cases) ExpectRefused(c);
}

// Each block takes a fresh stream, so no check depends on where a failed read leaves the cursor.
TEST(BinStreamBadInput, TargetsKeepTheirValue) {
  const B fourGiB = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
  {
    membinstream s = Holding(basic_binstream::kBigEndian, fourGiB);
    std::string v = "kept";
    EXPECT_THROW(s >> v, std::out_of_range);
    EXPECT_EQ("kept", v);
  }
  {
    membinstream s = Holding(basic_binstream::kBigEndian, fourGiB);
    ustr v{1, 2};
    EXPECT_THROW(s >> v, std::out_of_range);
    EXPECT_EQ((ustr{1, 2}), v);
  }
  {
    membinstream s = Holding(basic_binstream::kBigEndian, fourGiB);
    memblock v;
    v.append(std::string("kept"));
    EXPECT_THROW(s >> v, std::out_of_range);
    EXPECT_EQ("kept", std::string(v.data(), v.size()));
  }
  {
    membinstream s = Holding(basic_binstream::kBigEndian, fourGiB);
    amortizedmemblock v;
    v.append(std::string("kept"));
    EXPECT_THROW(s >> v, std::out_of_range);
    EXPECT_EQ("kept", std::string(v.data(), v.size()));
  }
}

// The length 3 equals the bytes left after the prefix, so a bounds check that is one too strict
// fails here. AtEnd confirms that all 7 bytes were consumed.
TEST(BinStreamBadInput, ValidLengthAtTheVeryEndStillReads) {
  membinstream s = Holding(basic_binstream::kBigEndian, {0, 0, 0, 3, 'a', 'b', 'c'});
  std::string v;
  s >> v;
  EXPECT_EQ("abc", v);
  EXPECT_TRUE(s.AtEnd());
}

} // namespace
