/*
 * Checks the byte layout and the reading back of values in basic_binstream, using membinstream as
 * the stream in memory. Values go in through the shift operators or the array calls, and the
 * resulting buffer is either compared with fixed bytes or rewound and read again. A stream holds
 * raw data with no type marks, so reads must follow the order of the writes. One cursor serves
 * writing and reading, which is why tests move it back to the start between the two. Native order
 * is expected to equal little endian, so the fixed bytes hold on a little-endian host.
 */
#include "foundation/core/binstream.h"

#include "foundation/core/membinstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ustr = std::basic_string<unsigned short>;
constexpr int32_t kModes[] = {basic_binstream::kNativeOrder, basic_binstream::kBigEndian,
                              basic_binstream::kLittleEndian};

// Copies the buffer from its first byte for the full size, so the cursor position has no influence
// on the result.
std::vector<unsigned char> BytesOf(const membinstream& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.GetBuffer());
  return std::vector<unsigned char>(p, p + s.GetSize());
}

std::vector<unsigned char> Written(int32_t mode, const std::function<void(basic_binstream&)>& write) {
  membinstream s(mode);
  write(s);
  return BytesOf(s);
}

// The cursor stands after the last byte once the data is written, so it is moved back to let the
// caller's first read begin at byte zero.
membinstream Holding(int32_t mode, const std::vector<unsigned char>& bytes) {
  membinstream s(mode);
  s.Write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  s.SetCursorPos(0, basic_binstream::kFromStart);
  return s;
}

using B = std::vector<unsigned char>;

// Each row runs under three modes but keeps two expectations, because native and little-endian
// order must give the same bytes. A changed row means that data stored earlier can no longer be
// read.
TEST(BinStream, ByteGoldens) {
  struct Row {
    const char* name;
    std::function<void(basic_binstream&)> write;
    B bigEndian;     // mode 1
    B littleEndian;  // modes 0 and 2
  };
  // Strings and nested streams start with a four-byte count in the order of the stream. For UTF-16
  // the count is in units: two units give 2 and then four bytes. Array calls write no count. A
  // long double takes eight bytes, the same as a double: 1.0L begins 3F F0 in big endian. Nested
  // bytes are copied untouched, so the 7 written by a big-endian inner stream stays 0 0 0 7 inside
  // a little-endian outer one, where only the count is turned round.
  const Row rows[] = {
      {"int 16909060", [](basic_binstream& s) { s << 16909060; }, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {"unsigned int", [](basic_binstream& s) { s << 0xA1B2C3D4u; }, {0xA1, 0xB2, 0xC3, 0xD4}, {0xD4, 0xC3, 0xB2, 0xA1}},
      {"short -2", [](basic_binstream& s) { s << static_cast<short>(-2); }, {0xFF, 0xFE}, {0xFE, 0xFF}},
      {"unsigned short", [](basic_binstream& s) { s << static_cast<unsigned short>(0x0102); }, {1, 2}, {2, 1}},
      {"long long", [](basic_binstream& s) { s << 0x0102030405060708LL; }, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"unsigned long long", [](basic_binstream& s) { s << ~0ULL; }, B(8, 0xFF), B(8, 0xFF)},
      {"signed char", [](basic_binstream& s) { s << static_cast<signed char>(-1); }, {0xFF}, {0xFF}},
      {"unsigned char", [](basic_binstream& s) { s << static_cast<unsigned char>(0x7A); }, {0x7A}, {0x7A}},
      {"true", [](basic_binstream& s) { s << true; }, {1}, {1}},
      {"false", [](basic_binstream& s) { s << false; }, {0}, {0}},
      {"float 1.0", [](basic_binstream& s) { s << 1.0f; }, {0x3F, 0x80, 0, 0}, {0, 0, 0x80, 0x3F}},
      {"double -2.0", [](basic_binstream& s) { s << -2.0; }, {0xC0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"long double 1.0", [](basic_binstream& s) { s << 1.0L; }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"string abc", [](basic_binstream& s) { s << std::string("abc"); }, {0, 0, 0, 3, 'a', 'b', 'c'}, {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"empty string", [](basic_binstream& s) { s << std::string(); }, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"UTF-16 2 units", [](basic_binstream& s) { s << ustr{0x00E9, 0x4E2D}; },
       {0, 0, 0, 2, 0x00, 0xE9, 0x4E, 0x2D}, {2, 0, 0, 0, 0xE9, 0x00, 0x2D, 0x4E}},
      {"WriteInt16", [](basic_binstream& s) { unsigned short v[] = {0x0102, 0x0304}; s.WriteInt16(v, 2); }, {1, 2, 3, 4}, {2, 1, 4, 3}},
      {"WriteInt32", [](basic_binstream& s) { unsigned int v[] = {0x01020304}; s.WriteInt32(v, 1); }, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {"WriteInt64", [](basic_binstream& s) { unsigned long long v[] = {0x0102030405060708ULL}; s.WriteInt64(v, 1); },
       {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"empty nested stream", [](basic_binstream& s) { membinstream inner; s << inner; }, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"nested stream", [](basic_binstream& s) { membinstream inner(basic_binstream::kBigEndian); inner << 7; s << inner; },
       {0, 0, 0, 4, 0, 0, 0, 7}, {4, 0, 0, 0, 0, 0, 0, 7}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.bigEndian, Written(basic_binstream::kBigEndian, r.write)) << r.name;
    EXPECT_EQ(r.littleEndian, Written(basic_binstream::kNativeOrder, r.write)) << r.name;
    EXPECT_EQ(r.littleEndian, Written(basic_binstream::kLittleEndian, r.write)) << r.name;
  }
}

// 16909060 is 0x01020304, so the bytes 1 2 3 4 are big-endian order. Modes 7 and -1 lie outside
// the three named values and still have to produce it.
TEST(BinStream, AnyOtherModeReverses) {
  EXPECT_EQ(B({1, 2, 3, 4}), Written(7, [](basic_binstream& s) { s << 16909060; }));
  EXPECT_EQ(B({1, 2, 3, 4}), Written(-1, [](basic_binstream& s) { s << 16909060; }));
}

TEST(BinStream, BoolReadsAnyNonZeroAsTrue) {
  const std::pair<unsigned char, bool> rows[] = {{0, false}, {1, true}, {0x80, true}, {0xFF, true}};
  for (auto [byte, expected] : rows) {
    membinstream s = Holding(basic_binstream::kNativeOrder, {byte});
    // Starts as the opposite of the expected value, so a read that leaves the variable untouched
    // fails.
    bool v = !expected;
    s >> v;
    EXPECT_EQ(expected, v) << int(byte);
  }
}

TEST(BinStream, ScalarsAndStringsRoundTripInEveryMode) {
  for (int32_t mode : kModes) {
    membinstream s(mode);
    // The explicit length 5 keeps the zero byte inside the string; without it the literal would
    // end after the h. The numbers sit where sign or width errors show, such as 4000000000, which
    // does not fit a signed int. 0.5L is exact in eight bytes, so narrowing the long double loses
    // nothing.
    s << static_cast<signed char>(-5) << static_cast<unsigned char>(250) << true
      << static_cast<short>(-12345) << static_cast<unsigned short>(54321) << -123456789
      << 4000000000u << std::numeric_limits<long long>::min() << 18000000000000000000ULL
      << 3.25f << -1e300 << 0.5L << std::string("h\0llo", 5) << std::string()
      << ustr{0x0041, 0xD834, 0xDD1E, 0xFFFF} << ustr();
    s.SetCursorPos(0, basic_binstream::kFromStart);
    signed char sc; unsigned char uc; bool b; short sh; unsigned short us; int i;
    unsigned int ui; long long ll; unsigned long long ull; float f; double d; long double ld;
    // The targets start with content, so reading an empty string has to clear them and not merely
    // append nothing.
    std::string str = "x", empty = "not empty";
    ustr u, uempty{1};
    s >> sc >> uc >> b >> sh >> us >> i >> ui >> ll >> ull >> f >> d >> ld >> str >> empty >> u >> uempty;
    EXPECT_EQ(-5, sc);
    EXPECT_EQ(250, uc);
    EXPECT_TRUE(b);
    EXPECT_EQ(-12345, sh);
    EXPECT_EQ(54321, us);
    EXPECT_EQ(-123456789, i);
    EXPECT_EQ(4000000000u, ui);
    EXPECT_EQ(std::numeric_limits<long long>::min(), ll);
    EXPECT_EQ(18000000000000000000ULL, ull);
    EXPECT_EQ(3.25f, f);
    EXPECT_EQ(-1e300, d);
    EXPECT_EQ(0.5L, ld);
    EXPECT_EQ(std::string("h\0llo", 5), str);
    EXPECT_EQ("", empty);
    EXPECT_EQ((ustr{0x0041, 0xD834, 0xDD1E, 0xFFFF}), u);
    EXPECT_TRUE(uempty.empty());
    // Being at the end shows that the reads took exactly as many bytes as the writes produced,
    // even where a wrong width would happen to give the right value.
    EXPECT_TRUE(s.AtEnd()) << "mode " << mode;
  }
}

TEST(BinStream, ArraysRoundTripAndMatchScalarForm) {
  for (int32_t mode : kModes) {
    const unsigned short v16[] = {1, 0x8000, 0xFFFF};
    const unsigned int v32[] = {0, 0xDEADBEEF};
    const unsigned long long v64[] = {0x0102030405060708ULL, 42};
    membinstream arrays(mode), scalars(mode);
    arrays.WriteInt16(v16, 3);
    arrays.WriteInt32(v32, 2);
    arrays.WriteInt64(v64, 2);
    // A count of zero must add no bytes; the scalar stream has nothing to match it, so any prefix
    // or padding would break the comparison.
    arrays.WriteInt32(v32, 0);
    for (auto v : v16) scalars << v;
    for (auto v : v32) scalars << v;
    for (auto v : v64) scalars << v;
    EXPECT_EQ(BytesOf(scalars), BytesOf(arrays)) << "mode " << mode;

    arrays.SetCursorPos(0, basic_binstream::kFromStart);
    unsigned short r16[3];
    unsigned int r32[2];
    unsigned long long r64[2];
    arrays.ReadInt16(r16, 3);
    arrays.ReadInt32(r32, 2);
    arrays.ReadInt64(r64, 2);
    EXPECT_EQ(0, std::memcmp(v16, r16, sizeof v16));
    EXPECT_EQ(0, std::memcmp(v32, r32, sizeof v32));
    EXPECT_EQ(0, std::memcmp(v64, r64, sizeof v64));
    EXPECT_TRUE(arrays.AtEnd());
  }
}

TEST(BinStream, NestedStreamsRoundTrip) {
  membinstream inner(basic_binstream::kBigEndian);
  inner << 1 << std::string("deep");
  inner.SetCursorPos(2, basic_binstream::kFromStart);  // the whole stream is written whatever its cursor
  membinstream empty;
  membinstream outer(basic_binstream::kLittleEndian);
  // The inner stream is 12 bytes: four for the 1, four for the string length and four letters. The
  // empty stream adds only a zero count, and the 99 behind it shows that reading stops at the
  // right byte after each nested stream.
  outer << inner << empty << 99;
  outer.SetCursorPos(0, basic_binstream::kFromStart);

  // The byte order is not stored with a nested stream, so the receiver must be created with the
  // order of the inner one to read its numbers correctly.
  membinstream back(basic_binstream::kBigEndian), backEmpty;
  int tail = 0;
  outer >> back >> backEmpty >> tail;
  EXPECT_EQ(BytesOf(inner), BytesOf(back));
  // Extraction leaves the cursor of the receiver at the start, so it can be read below without
  // being moved first.
  EXPECT_EQ(0, back.GetCursorPos());
  EXPECT_EQ(0u, backEmpty.GetSize());
  EXPECT_EQ(99, tail);
  int one = 0;
  std::string deep;
  back >> one >> deep;
  EXPECT_EQ(1, one);
  EXPECT_EQ("deep", deep);
}

TEST(BinStream, LargeNestedStreamIsCopiedWhole) {
  membinstream inner;
  std::string big(200000, 'b');
  // A different last byte exposes a copy that is cut short or that repeats an earlier block.
  big[199999] = 'e';
  inner << big;
  membinstream outer;
  outer << inner;
  outer.SetCursorPos(0, basic_binstream::kFromStart);
  membinstream back;
  outer >> back;
  std::string read;
  back >> read;
  EXPECT_EQ(big, read);
}

// A stream cannot be source and target at once, because the copy would change the buffer it is
// reading. Both directions must refuse with an exception.
TEST(BinStream, StreamCannotNestItself) {
  membinstream s;
  s << 1;
  EXPECT_THROW(s << s, std::invalid_argument);
  EXPECT_THROW(s >> s, std::invalid_argument);
}

} // namespace
