/*
 * Checks memstreambuff, a growable byte buffer that keeps a capacity, an end of valid bytes, a
 * cursor and a growth step. Tests usually fill a buffer through Holding, drive it by writes, reads
 * and cursor moves, and compare the bytes below the end through Valid. Tables of cases fix the
 * growth arithmetic and the cursor ranges, and refused calls are also checked for leaving the
 * state as it was. StringStreamBuff supplies a source that is not a memstreambuff, so CopyFrom has
 * to work through the streambuff interface. Writing moves the cursor to the end of the written
 * bytes, so a test that reads back must first set the cursor.
 */
#include "foundation/core/memstreambuff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using cursor = basic_binstream::cursorref_type;

// A buffer without storage returns null, which std::string must not be given, so "" takes its
// place. The explicit length keeps zero bytes in the result and leaves out capacity beyond the
// end.
std::string Valid(const memstreambuff& b) {
  return std::string(b.GetBuffer() ? b.GetBuffer() : "", b.GetSize());
}

// The cursor is left after the last byte, not at the start. Short contents get a capacity of 128,
// the default step, which the cursor and Clear tests count on.
memstreambuff Holding(const std::string& bytes) {
  memstreambuff b;
  b.Write(bytes.data(), bytes.size());
  return b;
}

// A second kind of stream buffer, over a std::string, for CopyFrom.
class StringStreamBuff : public streambuff {
public:
  explicit StringStreamBuff(std::string bytes) : mBytes(std::move(bytes)) {}
  void Create() override {}
  void Delete() override { mBytes.clear(); mCursor = 0; }
  void Clear() override { Delete(); }
  long GetCursorPos() const override { return static_cast<long>(mCursor); }
  // The offset is added to the base in each mode, so moving back from the end takes a negative
  // offset: -2 on 6 bytes gives 4. The result is not checked against the size; Read and AtEnd cope
  // with a cursor past the end.
  void SetCursorPos(long offset, basic_binstream::cursorref_type mode) override {
    long base = mode == basic_binstream::kFromEnd ? static_cast<long>(mBytes.size())
              : mode == basic_binstream::kFromCurrent ? static_cast<long>(mCursor) : 0;
    mCursor = static_cast<unsigned long>(base + offset);
  }
  bool AtEnd() const override { return mCursor >= mBytes.size(); }
  unsigned long GetSize() const override { return mBytes.size(); }
  void AllocateMore(unsigned long) override {}
  unsigned long Read(char* target, unsigned long n) override {
    // The cursor is compared first because the sizes are unsigned and the subtraction would wrap
    // for a cursor past the end. With 70004 bytes and the cursor at 70000, a request for 100 gives
    // 4.
    unsigned long count = mCursor >= mBytes.size() ? 0 : std::min(n, mBytes.size() - mCursor);
    std::memcpy(target, mBytes.data() + mCursor, count);
    mCursor += count;
    return count;
  }
  // Accepts nothing, since this class serves as a source.
  unsigned long Write(const char*, unsigned long) override { return 0; }
  void CopyFrom(streambuff*) override {}

private:
  std::string mBytes;
  unsigned long mCursor = 0;
};

// A single argument sets both capacity and step, so 64 gives 64 and 64. With two arguments the
// capacity stands by itself, and a step of 0 becomes 128 in either form.
TEST(MemStreamBuff, ConstructorsSetCapacityAndStep) {
  struct Row { memstreambuff b; unsigned long capacity; unsigned long step; };
  Row rows[] = {
      {memstreambuff(), 0, 128},
      {memstreambuff(64), 64, 64},
      {memstreambuff(0), 0, 128},  // a zero step would never grow
      {memstreambuff(10, 0), 10, 128},
      {memstreambuff(10, 32), 10, 32},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.capacity, r.b.GetBufferAlocSize());
    EXPECT_EQ(r.step, r.b.GetStep());
    EXPECT_EQ(0u, r.b.GetSize());
    EXPECT_EQ(0, r.b.GetCursorPos());
  }
}

// With d the bytes missing, the expected growth is (d / step + 1) steps. For 300 bytes into an
// empty buffer with step 128, 300 / 128 is 2, plus one makes 3 steps, or 384. An exact multiple
// therefore leaves a spare step.
TEST(MemStreamBuff, WriteGrowsInWholeSteps) {
  struct Row { unsigned long initial, step; unsigned long writeSize; unsigned long capacity; };
  const Row rows[] = {
      {0, 128, 1, 128},    // d = 1: one step
      {0, 128, 128, 256},  // d = 128, a multiple: one step more
      {0, 128, 127, 128},
      {0, 128, 129, 256},
      {0, 128, 300, 384},
      {100, 128, 100, 100},  // fits: no growth
      {100, 128, 101, 228},  // d = 1
      {0, 16, 40, 48},
  };
  for (const Row& r : rows) {
    memstreambuff b(r.initial, r.step);
    std::string data(r.writeSize, 'x');
    EXPECT_EQ(r.writeSize, b.Write(data.data(), data.size()));
    EXPECT_EQ(r.capacity, b.GetBufferAlocSize()) << r.initial << "+" << r.writeSize;
    EXPECT_EQ(r.writeSize, b.GetSize());
    EXPECT_EQ(static_cast<long>(r.writeSize), b.GetCursorPos());
    EXPECT_EQ(data, Valid(b));
  }
}

// Here d is the requested size less the capacity, and a shrink is cut to whole steps toward zero:
// 100 - 256 is -156, which gives one step of 128. In the row with 300 valid bytes the request for
// 0 stops at 384, the first multiple of 128 that holds them.
TEST(MemStreamBuff, AllocateUsesStepRuleAndNeverDropsValidBytes) {
  struct Row { unsigned long capacity, end, size, step; unsigned long expected; };
  const Row rows[] = {
      {0, 0, 100, 0, 128},
      {128, 0, 128, 0, 256},   // d = 0 still adds a step
      {256, 0, 100, 0, 128},   // shrink by 156 cut to one step
      {256, 0, 0, 0, 0},
      {512, 300, 0, 0, 384},   // never below the 300 valid bytes
      {0, 0, 10, 64, 64},
  };
  for (const Row& r : rows) {
    memstreambuff b(r.capacity, 128);
    std::string data(r.end, 'v');
    b.Write(data.data(), data.size());
    b.Allocate(r.size, r.step);
    EXPECT_EQ(r.expected, b.GetBufferAlocSize()) << r.capacity << " -> " << r.size;
    EXPECT_EQ(data, Valid(b));
    EXPECT_EQ(r.step ? r.step : 128, b.GetStep());
  }
  // The 10 missing bytes take one step. A step of 16 would have given 32, so 144 shows that 128
  // was used.
  memstreambuff b(16, 16);
  b.AllocateMore(10);
  EXPECT_EQ(16u + 128u, b.GetBufferAlocSize());  // AllocateMore resets the step to 128
}

// The rows pass the modes as numbers: 0 counts from the start, 1 from the end, 2 from the current
// position. Moves by 0 and 1 must land within the valid bytes, while a move by 2 may go on up to
// the capacity and takes the end along.
TEST(MemStreamBuff, CursorModes) {
  // Buffer "abcdef" (end 6) with capacity 128, cursor at 2 before each move.
  struct Row { long offset; int mode; bool valid; long cursor; unsigned long end; };
  const Row rows[] = {
      {0, 0, true, 0, 6},
      {6, 0, true, 6, 6},
      {7, 0, false, 2, 6},
      {-1, 0, false, 2, 6},
      {0, 1, true, 6, 6},
      {-6, 1, true, 0, 6},
      {-7, 1, false, 2, 6},
      {1, 1, false, 2, 6},
      {-2, 2, true, 0, 6},
      {-3, 2, false, 2, 6},
      {3, 2, true, 5, 6},
      {10, 2, true, 12, 12},   // past the end: the end follows
      {126, 2, true, 128, 128},
      {127, 2, false, 2, 6},   // past the capacity
      {3, 5, true, 2, 6},      // unknown mode: no change
  };
  for (const Row& r : rows) {
    memstreambuff b = Holding("abcdef");
    b.SetCursorPos(2, basic_binstream::kFromStart);
    if (r.valid) {
      b.SetCursorPos(r.offset, static_cast<cursor>(r.mode));
    } else {
      EXPECT_THROW(b.SetCursorPos(r.offset, static_cast<cursor>(r.mode)), std::out_of_range)
          << r.offset << " mode " << r.mode;
    }
    // Checked after refused moves too: the cursor must still be 2 and the end 6, so the range test
    // has to come before any change.
    EXPECT_EQ(r.cursor, b.GetCursorPos()) << r.offset << " mode " << r.mode;
    EXPECT_EQ(r.end, b.GetSize()) << r.offset << " mode " << r.mode;
  }
}

// Moving the end forward makes bytes valid that were not written since the Clear. They must be
// zeroed on the way, or the 8 bytes would read as 'S'.
TEST(MemStreamBuff, RelativeMovePastTheEndExposesZerosNotOldBytes) {
  memstreambuff b(0, 16);
  std::string secret(16, 'S');
  b.Write(secret.data(), secret.size());
  b.Clear();  // storage kept, holding the old bytes
  b.SetCursorPos(8, basic_binstream::kFromCurrent);
  EXPECT_EQ(std::string(8, '\0'), Valid(b));
}

// A read past the end is short, not an error: from position 1 of "abc" a request for 8 gives 2,
// and at the end it gives 0.
TEST(MemStreamBuff, ReadAndAtEnd) {
  memstreambuff b = Holding("abc");
  EXPECT_TRUE(b.AtEnd());
  char buf[8];
  EXPECT_EQ(0u, b.Read(buf, sizeof buf));
  b.SetCursorPos(1, basic_binstream::kFromStart);
  EXPECT_FALSE(b.AtEnd());
  EXPECT_EQ(2u, b.Read(buf, sizeof buf));
  EXPECT_EQ("bc", std::string(buf, 2));
  EXPECT_TRUE(b.AtEnd());
}

TEST(MemStreamBuff, OverwriteInsideKeepsEnd) {
  memstreambuff b = Holding("abcdef");
  b.SetCursorPos(1, basic_binstream::kFromStart);
  b.Write("XY", 2);
  EXPECT_EQ("aXYdef", Valid(b));
  EXPECT_EQ(3, b.GetCursorPos());
  b.SetCursorPos(0, basic_binstream::kFromStart);
  // Source and target lie in the same storage, bytes 3 to 5 and 0 to 2. The write fits the
  // capacity, so the source pointer stays valid throughout.
  b.Write(b.GetBuffer() + 3, 3);  // from its own storage
  EXPECT_EQ("defdef", Valid(b));
}

// Clear drops the contents but keeps the 128 bytes of storage, while Delete gives the storage up
// as well.
TEST(MemStreamBuff, ClearDeleteSetBuffer) {
  memstreambuff b = Holding("abc");
  b.Clear();
  EXPECT_EQ(0u, b.GetSize());
  EXPECT_EQ(128u, b.GetBufferAlocSize());
  b.Delete();
  EXPECT_EQ(nullptr, b.GetBuffer());
  EXPECT_EQ(0u, b.GetBufferAlocSize());

  // The block comes from malloc and the test does not free it, because SetBuffer passes it to the
  // buffer. The length 4 becomes both capacity and end, and the cursor starts at 0, unlike after a
  // Write.
  char* storage = static_cast<char*>(std::malloc(4));
  std::memcpy(storage, "wxyz", 4);
  b.SetBuffer(storage, 4);
  EXPECT_EQ("wxyz", Valid(b));
  EXPECT_EQ(4u, b.GetBufferAlocSize());
  EXPECT_EQ(0, b.GetCursorPos());

  // The end may move anywhere within the capacity of 4. Asking for 5 throws and leaves the end at
  // 2.
  b.SetBufferEnd(2);
  EXPECT_EQ("wx", Valid(b));
  EXPECT_THROW(b.SetBufferEnd(5), std::out_of_range);
  EXPECT_EQ(2u, b.GetSize());
}

TEST(MemStreamBuff, SetBufferEndPullsCursorBack) {
  // The cursor stands at 6 after the write, so an end of 3 would leave it outside the valid bytes
  // if it did not follow.
  memstreambuff b = Holding("abcdef");
  b.SetBufferEnd(3);
  EXPECT_EQ(3, b.GetCursorPos());
  EXPECT_TRUE(b.AtEnd());
}

TEST(MemStreamBuff, CopyConstructorAndAssignment) {
  memstreambuff a(0, 32);
  a.Write("hello", 5);
  a.SetCursorPos(1, basic_binstream::kFromStart);
  memstreambuff copy(a);
  EXPECT_EQ("hello", Valid(copy));
  EXPECT_EQ(1, copy.GetCursorPos());
  EXPECT_EQ(32u, copy.GetBufferAlocSize());
  EXPECT_EQ(32u, copy.GetStep());
  // Each object needs storage of its own, or a write to one would show in the other.
  EXPECT_NE(a.GetBuffer(), copy.GetBuffer());
  memstreambuff assigned;
  assigned = a;
  EXPECT_EQ("hello", Valid(assigned));
}

// CopyFrom takes the whole source wherever its cursor stands, and leaves that cursor in place. The
// first target is longer than its source, so leftover bytes would show.
TEST(MemStreamBuff, CopyFromBothKinds) {
  memstreambuff source = Holding("memory bytes");
  source.SetCursorPos(3, basic_binstream::kFromStart);
  memstreambuff target = Holding("something longer than the source");
  target.CopyFrom(&source);
  EXPECT_EQ("memory bytes", Valid(target));
  EXPECT_EQ(3, source.GetCursorPos());

  // At 70004 bytes the source is far larger than the target's capacity, and its cursor at 5 must
  // neither cut the copy nor be lost.
  StringStreamBuff other(std::string(70000, 'k') + "tail");
  other.SetCursorPos(5, basic_binstream::kFromStart);
  target.CopyFrom(&other);
  EXPECT_EQ(std::string(70000, 'k') + "tail", Valid(target));
  EXPECT_EQ(0, target.GetCursorPos());
  EXPECT_EQ(5, other.GetCursorPos());
}

// A nested buffer is stored as an 8-byte length and then its bytes: 8 + 5 = 13 for "inner", and 8
// more for the empty one, 21 in all. Write returns the whole 13, Read just the 5 content bytes.
TEST(MemStreamBuff, NestedBuffersRoundTrip) {
  memstreambuff inner = Holding("inner");
  memstreambuff empty;
  memstreambuff outer;
  EXPECT_EQ(13u, outer.Write(inner));
  outer.Write(empty);
  ASSERT_EQ(21u, outer.GetSize());
  unsigned long long length;
  // The length is read straight into an integer, so it is stored in the machine's own byte order.
  std::memcpy(&length, outer.GetBuffer(), 8);
  EXPECT_EQ(5u, length);

  outer.SetCursorPos(0, basic_binstream::kFromStart);
  memstreambuff back = Holding("stale content here");
  EXPECT_EQ(5u, outer.Read(&back));
  EXPECT_EQ("inner", Valid(back));
  EXPECT_EQ(0u, outer.Read(&back));
  EXPECT_EQ("", Valid(back));
  EXPECT_TRUE(outer.AtEnd());
}

// Five bytes follow the length. A length of 6 is one too many; 1 << 32 would become 0 if cut to 32
// bits, and ~0 plus 8 would wrap to 7, so a careless sum could let them pass. The refusal must
// come before the target or the cursor is touched.
TEST(MemStreamBuff, NestedLengthBeyondTheBytesHeldIsRefused) {
  const unsigned long long lengths[] = {6, 1ull << 32, 1ull << 62, ~0ull};
  for (unsigned long long length : lengths) {
    memstreambuff outer;
    outer.Write(reinterpret_cast<const char*>(&length), 8);
    outer.Write("12345", 5);
    outer.SetCursorPos(0, basic_binstream::kFromStart);
    memstreambuff target = Holding("kept");
    EXPECT_THROW(outer.Read(&target), std::out_of_range) << length;
    EXPECT_EQ("kept", Valid(target));
    EXPECT_EQ(0, outer.GetCursorPos());
  }
  // Three bytes cannot even hold the 8-byte length.
  memstreambuff shortLength = Holding("abc");
  shortLength.SetCursorPos(0, basic_binstream::kFromStart);
  memstreambuff target;
  EXPECT_THROW(shortLength.Read(&target), std::out_of_range);
}

} // namespace
