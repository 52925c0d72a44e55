/*
 * Checks two growable byte buffers, memblock and amortizedmemblock, through their contents, sizes
 * and storage. Both can be resized, appended to, handed over to another block, given up as a raw
 * buffer, and sent through a membinstream. The amortized one also keeps spare capacity by a growth
 * factor and has a cursor for reading and writing, so its tests follow size, capacity and cursor
 * together. Several tests run a table of steps on one block, where each row starts from the state
 * the row before it left.
 */
#include "foundation/core/memblock.h"

#include "foundation/core/membinstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// An empty block may have a null data(), which std::string must not be given, so "" stands in.
// Passing the size keeps zero bytes in the result.
std::string Bytes(const memblock& b) { return std::string(b.data() ? b.data() : "", b.size()); }
std::string Bytes(const amortizedmemblock& b) { return std::string(b.data() ? b.data() : "", b.size()); }

TEST(MemBlock, ResizeKeepsPrefixAndSameSizeKeepsStorage) {
  memblock b;
  b.append("hello", 5);
  const char* storage = b.data();
  b.resize(5);
  // Resizing to the current size must not move the storage, so pointers taken before stay usable.
  EXPECT_EQ(storage, b.data());
  b.resize(3);
  EXPECT_EQ("hel", Bytes(b));
  b.resize(6);
  EXPECT_EQ(6u, b.size());
  // Only the old prefix is compared; the test expects nothing of the three bytes added.
  EXPECT_EQ(0, std::memcmp(b.data(), "hel", 3));
  b.resize(0);
  EXPECT_EQ(0u, b.size());
  // Size 0 gives the storage up altogether instead of keeping an empty allocation.
  EXPECT_EQ(nullptr, b.data());
}

TEST(MemBlock, AppendForms) {
  memblock b;
  b.append(std::string("ab"));
  b.append("cd", 2);
  memblock other;
  other.append(std::string("ef"));
  b.append(other);
  // Wide characters go in as their raw two bytes, so on a little-endian host 0x4142 arrives as 42
  // 41.
  b.append(std::basic_string<unsigned short>{0x4142});
  EXPECT_EQ(std::string("abcdef\x42\x41", 8), Bytes(b));  // host order
  // The source lies in the block that has to grow, so its bytes must survive a move of the
  // storage.
  b.append(b.data() + 1, 3);  // from its own storage
  // The literal is split because b, c and d are hex digits and would be read as part of the \x41
  // escape.
  EXPECT_EQ(std::string("abcdef\x42\x41" "bcd", 11), Bytes(b));
}

TEST(MemBlock, HandOverLeavesSourceEmptyAndReusable) {
  memblock a, target;
  a.append(std::string("xyz"));
  target.append(std::string("old"));
  // The target's old content is replaced, not appended to, and the source is left without storage.
  a.TransferTo(&target);
  EXPECT_EQ("xyz", Bytes(target));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(nullptr, a.data());

  unsigned long size = 0;
  char* data = nullptr;
  target.ExtractBuffer(&size, &data);
  EXPECT_EQ(3u, size);
  EXPECT_EQ(0, std::memcmp(data, "xyz", 3));
  // ExtractBuffer passes ownership to the caller, who releases the buffer with free, not delete.
  std::free(data);
  EXPECT_TRUE(target.empty());
  target.append(std::string("again"));
  EXPECT_EQ("again", Bytes(target));
}

TEST(MemBlock, StreamRoundTripAndForm) {
  memblock b;
  b.append(std::string("abc"));
  membinstream s(basic_binstream::kBigEndian);
  s << b;
  // Four bytes of length in the stream's byte order, then the three bytes of content.
  ASSERT_EQ(7u, s.GetSize());
  EXPECT_EQ(std::string("\0\0\0\3abc", 7), std::string(s.GetBuffer(), 7));
  // Writing left the cursor at the end, so it has to go back before the block can be read.
  s.SetCursorPos(0, basic_binstream::kFromStart);
  memblock back;
  // Old content, longer than what is read, shows that reading replaces the block and its size.
  back.append(std::string("previous"));
  s >> back;
  EXPECT_EQ("abc", Bytes(back));
  EXPECT_TRUE(s.AtEnd());
}

// ---- amortizedmemblock

TEST(AmortizedMemBlock, CapacityFollowsGrowthRule) {
  // Each row resizes the same block in turn.
  struct Step { unsigned long count; unsigned long capacity; };
  // Beyond the capacity, storage grows to 1.1 times the count, rounded down. It shrinks only when
  // the count falls below capacity / 1.21, so small changes around one size do not reallocate:
  // from 110, a count of 91 keeps the storage and 90 does not.
  const Step steps[] = {
      {10, 11},  // 1.1 x 10
      {11, 11},  // fits
      {10, 11},
      {9, 9},    // 9 < 11 / 1.1 / 1.1 = 9.09: shrinks to 1.1 x 9 = 9.9 -> 9
      {5, 5},    // 5 < 9 / 1.21 = 7.4: 5.5 -> 5
      {100, 110},
      {91, 110},
      {90, 99},  // 90 < 110 / 1.21 = 90.9
      {0, 0},
  };
  amortizedmemblock b;
  for (const Step& s : steps) {
    b.resize(s.count);
    EXPECT_EQ(s.count, b.size()) << "resize(" << s.count << ")";
    EXPECT_EQ(s.capacity, b.capacity()) << "resize(" << s.count << ")";
  }
}

// Both passes write the same ten bytes; only the shrink differs. 5 is below 11 / 1.21 = 9.09, so
// the normal block goes down to 5 (5.5 rounded down), while the fixed one keeps its 11.
TEST(AmortizedMemBlock, WriteOfTenBytesThenShrinkUnlessFixed) {
  for (bool fixed : {false, true}) {
    amortizedmemblock b(1.1f, fixed);
    EXPECT_EQ(10u, b.Write("0123456789", 10));
    EXPECT_EQ(10u, b.size());
    EXPECT_EQ(11u, b.capacity());
    EXPECT_EQ(10, b.GetCursorPos());
    b.resize(10);
    EXPECT_EQ(11u, b.capacity());
    b.resize(5);
    EXPECT_EQ(fixed ? 11u : 5u, b.capacity()) << "fixed=" << fixed;
    EXPECT_EQ(5, b.GetCursorPos());  // pulled back to the size
    EXPECT_EQ("01234", Bytes(b));
  }
}

TEST(AmortizedMemBlock, OtherFactorsAndCapacityNeverBelowSize) {
  struct Row { float factor; unsigned long count; unsigned long capacity; };
  // The product is rounded down, so 1.5 x 3 = 4.5 gives 4, but it never goes below the count: a
  // factor of 0.5 still leaves 10 bytes for 10.
  const Row rows[] = {
      {2.0f, 100, 200},
      {1.25f, 8, 10},
      {1.5f, 3, 4},
      {1.0f, 16777217, 16777217},  // float rounds 2^24 + 1 down; storage still covers it
      {0.5f, 10, 10},
  };
  for (const Row& r : rows) {
    amortizedmemblock b(r.factor);
    b.resize(r.count);
    EXPECT_EQ(r.capacity, b.capacity()) << r.factor << " x " << r.count;
    // Touching each byte lets a memory checker notice storage shorter than the size.
    std::memset(b.data(), 1, b.size());
  }
}

TEST(AmortizedMemBlock, CursorModesReadAndWrite) {
  amortizedmemblock b;
  b.append(std::string("abcdef"));
  struct Move { long offset; int mode; long expected; };
  // The moves build on each other over six bytes: 2, then 6 - 1 = 5, then 5 - 3 = 2.
  const Move moves[] = {
      {2, basic_binstream::kFromStart, 2},
      {-1, basic_binstream::kFromEnd, 5},
      {-3, basic_binstream::kFromCurrent, 2},
      {9, 7, 2},  // unknown mode: no change
      {10, basic_binstream::kFromStart, 10},  // beyond the size is allowed
  };
  for (const Move& m : moves) {
    b.SetCursorPos(m.offset, static_cast<basic_binstream::cursorref_type>(m.mode));
    EXPECT_EQ(m.expected, b.GetCursorPos());
  }
  char buf[8];
  EXPECT_EQ(0u, b.Read(buf, sizeof buf));  // at or beyond the size

  // The cursor stands at 10 and the size is 6, so the block becomes 11 bytes with four zeros
  // between.
  b.Write("Z", 1);  // grows to reach the cursor; the gap reads as zeros
  EXPECT_EQ(std::string("abcdef\0\0\0\0Z", 11), Bytes(b));

  b.SetCursorPos(1, basic_binstream::kFromStart);
  EXPECT_EQ(3u, b.Read(buf, 3));
  EXPECT_EQ("bcd", std::string(buf, 3));
  b.SetCursorPos(-2, basic_binstream::kFromEnd);
  // From 11 - 2 = 9 only two bytes are left, so a request for eight returns two.
  EXPECT_EQ(2u, b.Read(buf, 8));
}

TEST(AmortizedMemBlock, NegativeCursorIsRefused) {
  amortizedmemblock b;
  b.append(std::string("abc"));
  b.SetCursorPos(1, basic_binstream::kFromStart);
  // Each of the three moves would land on -1: directly, as 3 - 4, and as 1 - 2. The check comes
  // before the change, so the cursor is still at 1 afterwards.
  EXPECT_THROW(b.SetCursorPos(-1, basic_binstream::kFromStart), std::out_of_range);
  EXPECT_THROW(b.SetCursorPos(-4, basic_binstream::kFromEnd), std::out_of_range);
  EXPECT_THROW(b.SetCursorPos(-2, basic_binstream::kFromCurrent), std::out_of_range);
  EXPECT_EQ(1, b.GetCursorPos());
}

TEST(AmortizedMemBlock, ReplaceInsertRemove) {
  struct Row { const char* name; void (*edit)(amortizedmemblock&); const char* expected; };
  // replace takes a position, the count to remove, and the new bytes with their count. In the row
  // that replaces from itself, the source "def" is part of the tail that shifts by two, so it must
  // be read correctly all the same. insert only opens the gap, and the row fills it.
  const Row rows[] = {
      {"replace shorter", [](amortizedmemblock& b) { b.replace(1, 3, "X", 1); }, "aXef"},
      {"replace longer", [](amortizedmemblock& b) { b.replace(1, 1, "WXYZ", 4); }, "aWXYZcdef"},
      {"replace same", [](amortizedmemblock& b) { b.replace(4, 2, "EF", 2); }, "abcdEF"},
      {"replace at end", [](amortizedmemblock& b) { b.replace(6, 0, "gh", 2); }, "abcdefgh"},
      {"replace from itself", [](amortizedmemblock& b) { b.replace(0, 1, b.data() + 3, 3); }, "defbcdef"},
      {"insert", [](amortizedmemblock& b) { b.insert(2, 2); std::memcpy(b.data() + 2, "--", 2); }, "ab--cdef"},
      {"remove", [](amortizedmemblock& b) { b.remove(0, 2); }, "cdef"},
      {"remove all", [](amortizedmemblock& b) { b.remove(0, 6); }, ""},
      {"append from itself", [](amortizedmemblock& b) { b.append(b.data(), 6); }, "abcdefabcdef"},
  };
  for (const Row& r : rows) {
    amortizedmemblock b;
    b.append(std::string("abcdef"));
    r.edit(b);
    EXPECT_EQ(r.expected, Bytes(b)) << r.name;
  }
}

TEST(AmortizedMemBlock, RangesOutsideTheBlockAreRefused) {
  amortizedmemblock b;
  b.append(std::string("abcdef"));
  // 5 + 2 passes the size of 6, as does 3 + 4 below. Position 6 itself is valid, as the replace at
  // the end above shows, but 7 is not.
  EXPECT_THROW(b.replace(5, 2, "x", 1), std::out_of_range);
  EXPECT_THROW(b.replace(-1, 1, "x", 1), std::out_of_range);
  EXPECT_THROW(b.insert(7, 1), std::out_of_range);
  EXPECT_THROW(b.remove(3, 4), std::out_of_range);
  // A refused edit leaves the content whole.
  EXPECT_EQ("abcdef", Bytes(b));
}

TEST(AmortizedMemBlock, AppendFormsAndClear) {
  amortizedmemblock b(2.0f);
  b.append(std::string("ab"));
  b.append(std::basic_string<unsigned short>{0x0043});
  amortizedmemblock other;
  other.append("de", 2);
  b.append(other);
  // A bare number adds that many bytes without giving their content, so the comparison below stops
  // after the first six of eight.
  b.append(2);
  EXPECT_EQ(8u, b.size());
  EXPECT_EQ(std::string("abC\0de", 6), Bytes(b).substr(0, 6));
  b.SetCursorPos(3, basic_binstream::kFromStart);
  b.clear();
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(0u, b.capacity());
  EXPECT_EQ(3, b.GetCursorPos());  // clear leaves the cursor
  // The factor also outlives clear, so the block goes on growing by the same rule.
  EXPECT_EQ(2.0f, b.GetGrowthFactor());
}

TEST(AmortizedMemBlock, TransferAndExtract) {
  amortizedmemblock a(2.0f), target(1.5f, true);
  a.append(std::string("abc"));
  a.SetCursorPos(2, basic_binstream::kFromStart);
  target.append(std::string("zzzz"));
  a.TransferTo(&target);
  EXPECT_EQ("abc", Bytes(target));
  // The storage comes over as it is, with the 2 x 3 = 6 bytes the source had reserved; the
  // target's own factor would have given 4. The cursor comes along too, while the factor and the
  // fixed flag stay the target's.
  EXPECT_EQ(6u, target.capacity());
  EXPECT_EQ(2, target.GetCursorPos());
  EXPECT_EQ(1.5f, target.GetGrowthFactor());
  EXPECT_TRUE(target.IsFixed());
  EXPECT_EQ(0u, a.capacity());
  EXPECT_EQ(0, a.GetCursorPos());

  unsigned long size = 0;
  char* data = nullptr;
  target.ExtractBuffer(&size, &data);
  EXPECT_EQ(3u, size);
  EXPECT_EQ(0, std::memcmp(data, "abc", 3));
  std::free(data);
  EXPECT_EQ(0u, target.size());
  // Extraction takes the storage away even from a fixed block, which can still be filled again.
  EXPECT_EQ(0u, target.capacity());
  target.append(std::string("reused"));
  EXPECT_EQ("reused", Bytes(target));
}

TEST(AmortizedMemBlock, StreamRoundTripUsesGrowthRule) {
  amortizedmemblock b;
  b.append(std::string(100, 'q'));
  membinstream s;
  s << b;
  s.SetCursorPos(0, basic_binstream::kFromStart);
  amortizedmemblock back;
  s >> back;
  EXPECT_EQ(std::string(100, 'q'), Bytes(back));
  // Reading sizes the block by the growth rule, 1.1 x 100, instead of exactly to the length read.
  EXPECT_EQ(110u, back.capacity());
}

} // namespace
