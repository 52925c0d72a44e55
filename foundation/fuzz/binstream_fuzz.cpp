// Reads values of every kind from a binary stream of arbitrary bytes.
//
// Input: byte 0 is the stream's byte-order mode, byte 1 (mod kMaxOps + 1) the
// number N of operations, the next N bytes the operations, and the rest the
// stream's contents. Each read either succeeds, and writing the value back
// gives exactly the bytes it was read from, or raises std::out_of_range and
// leaves its target as it was.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/core/memblock.h"
#include "foundation/core/membinstream.h"
#include "foundation/fuzz/fuzzcheck.h"

namespace {

constexpr size_t kHeaderBytes = 2;
constexpr size_t kMaxOps = 32;
// Arrays are longer than any input the fuzzer tries, and the target buffer is
// ours to allocate: no need for more.
constexpr unsigned long kMaxArrayCount = 4096;

enum Op : uint8_t {
  kSignedChar, kUnsignedChar, kBool, kShort, kUnsignedShort, kInt, kUnsignedInt, kLongLong,
  kUnsignedLongLong, kFloat, kDouble, kLongDouble, kString, kUString, kNested, kArray16, kArray32,
  kArray64, kMemblock, kAmortizedMemblock, kNestedBuffer, kSeek, kBytesLeft, kNextByteOrder,
  kOpCount
};

bool SameBytes(const char* a, const char* b, unsigned long n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// The bytes from start to the cursor of `in` are exactly what `out` holds.
void CheckConsumed(membinstream& in, long start, const membinstream& out) {
  const unsigned long consumed = static_cast<unsigned long>(in.GetCursorPos() - start);
  FUZZ_CHECK(out.GetSize() == consumed);
  FUZZ_CHECK(SameBytes(out.GetBuffer(), in.GetBuffer() + start, consumed));
}

// Floats compare by bit pattern (NaN); long double has padding bytes and
// only ever holds what a double gave it.
template <typename T> bool Same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return std::memcmp(&a, &b, sizeof a) == 0;
  else return a == b;
}

// Reads one value; exactForm says whether writing it back must give the same
// bytes (bool and long double have more than one stored form).
template <typename T> bool ReadValue(membinstream& in, const T& sentinel, bool exactForm, T* result = nullptr) {
  T value = sentinel;
  const long start = in.GetCursorPos();
  try {
    in >> value;
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(Same(value, sentinel));
    return false;
  }
  if (exactForm) {
    membinstream out(in.GetByteOrder());
    out << value;
    CheckConsumed(in, start, out);
  }
  if (result) *result = value;
  return true;
}

void ReadNested(membinstream& in) {
  membinstream nested(in.GetByteOrder());
  const long start = in.GetCursorPos();
  try {
    in >> nested;
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(nested.GetSize() == 0);
    return;
  }
  FUZZ_CHECK(nested.GetCursorPos() == 0);
  membinstream out(in.GetByteOrder());
  out << nested;
  CheckConsumed(in, start, out);
  nested.SetCursorPos(0, basic_binstream::kFromStart);
  ReadValue<std::string>(nested, "old", true);
  ReadValue<ustring>(nested, ustring(3, 0x41), true);
}

template <typename T>
void ReadArray(membinstream& in, void (basic_binstream::*read)(T*, unsigned long),
               void (basic_binstream::*write)(const T*, unsigned long)) {
  uint16_t raw = 0;
  if (!ReadValue<uint16_t>(in, 0, true, &raw)) return;
  const unsigned long count = raw % (kMaxArrayCount + 1);
  constexpr T kSentinel = static_cast<T>(0x5A5A5A5A5A5A5A5AULL);
  std::vector<T> values(count, kSentinel);
  const long start = in.GetCursorPos();
  try {
    (in.*read)(values.data(), count);
  } catch (const std::out_of_range&) {
    for (T v : values) FUZZ_CHECK(v == kSentinel);
    return;
  }
  membinstream out(in.GetByteOrder());
  (out.*write)(values.data(), count);
  CheckConsumed(in, start, out);
}

template <typename Block> void ReadBlock(membinstream& in) {
  Block block;
  block.append(std::string("old"));
  const long start = in.GetCursorPos();
  try {
    in >> block;
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(block.size() == 3 && SameBytes(block.data(), "old", 3));
    return;
  }
  membinstream out(in.GetByteOrder());
  out << block;
  CheckConsumed(in, start, out);
}

// The memory buffer's own nested form: an 8-byte length in host order.
void ReadNestedBuffer(membinstream& in) {
  memstreambuff& buffer = in.GetStreamBuffer();
  memstreambuff target;
  const long start = in.GetCursorPos();
  unsigned long got = 0;
  try {
    got = buffer.Read(&target);
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(in.GetCursorPos() == start);
    FUZZ_CHECK(target.GetSize() == 0);
    return;
  }
  FUZZ_CHECK(target.GetSize() == got);
  FUZZ_CHECK(static_cast<unsigned long>(in.GetCursorPos() - start) == sizeof(uint64_t) + got);
  FUZZ_CHECK(SameBytes(target.GetBuffer(), in.GetBuffer() + start + sizeof(uint64_t), got));
}

void Seek(membinstream& in, uint8_t modeByte) {
  int offset = 0;
  if (!ReadValue<int>(in, 0, true, &offset)) return;
  const long before = in.GetCursorPos();
  const unsigned long sizeBefore = in.GetSize();
  const auto mode = static_cast<basic_binstream::cursorref_type>(modeByte % 4);
  try {
    in.SetCursorPos(offset, mode);
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(in.GetCursorPos() == before);
    FUZZ_CHECK(in.GetSize() == sizeBefore);
    return;
  }
  FUZZ_CHECK(in.GetCursorPos() >= 0);
  FUZZ_CHECK(static_cast<unsigned long>(in.GetCursorPos()) <= in.GetSize());
  // A move past the end zero-fills what it covers.
  for (unsigned long i = sizeBefore; i < in.GetSize(); ++i) FUZZ_CHECK(in.GetBuffer()[i] == 0);
}

void Run(membinstream& in, uint8_t op) {
  switch (static_cast<Op>(op % kOpCount)) {
  case kSignedChar: ReadValue<signed char>(in, 7, true); break;
  case kUnsignedChar: ReadValue<unsigned char>(in, 7, true); break;
  case kBool: ReadValue<bool>(in, true, false); break;
  case kShort: ReadValue<short>(in, 7, true); break;
  case kUnsignedShort: ReadValue<unsigned short>(in, 7, true); break;
  case kInt: ReadValue<int>(in, 7, true); break;
  case kUnsignedInt: ReadValue<unsigned int>(in, 7, true); break;
  case kLongLong: ReadValue<long long>(in, 7, true); break;
  case kUnsignedLongLong: ReadValue<unsigned long long>(in, 7, true); break;
  case kFloat: ReadValue<float>(in, 7.5f, true); break;
  case kDouble: ReadValue<double>(in, 7.5, true); break;
  case kLongDouble: ReadValue<long double>(in, 7.5L, false); break;
  case kString: ReadValue<std::string>(in, "old", true); break;
  case kUString: ReadValue<ustring>(in, ustring(3, 0x41), true); break;
  case kNested: ReadNested(in); break;
  case kArray16: ReadArray<unsigned short>(in, &basic_binstream::ReadInt16, &basic_binstream::WriteInt16); break;
  case kArray32: ReadArray<unsigned int>(in, &basic_binstream::ReadInt32, &basic_binstream::WriteInt32); break;
  case kArray64:
    ReadArray<unsigned long long>(in, &basic_binstream::ReadInt64, &basic_binstream::WriteInt64);
    break;
  case kMemblock: ReadBlock<memblock>(in); break;
  case kAmortizedMemblock: ReadBlock<amortizedmemblock>(in); break;
  case kNestedBuffer: ReadNestedBuffer(in); break;
  case kSeek: Seek(in, op / kOpCount); break;
  case kBytesLeft: {
    const long before = in.GetCursorPos();
    FUZZ_CHECK(in.BytesLeft() == in.GetSize() - static_cast<unsigned long>(before));
    FUZZ_CHECK(in.GetCursorPos() == before);
    break;
  }
  case kNextByteOrder: in.SetByteOrder((in.GetByteOrder() + 1) % 3); break;
  case kOpCount: break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const int32_t byteOrder = data[0];
  const size_t opCount = std::min<size_t>(data[1] % (kMaxOps + 1), size - kHeaderBytes);
  const uint8_t* ops = data + kHeaderBytes;
  const uint8_t* contents = ops + opCount;
  const size_t contentSize = size - kHeaderBytes - opCount;

  membinstream in(byteOrder);
  in.Write(reinterpret_cast<const char*>(contents), contentSize);
  in.SetCursorPos(0, basic_binstream::kFromStart);
  for (size_t i = 0; i < opCount; ++i) Run(in, ops[i]);
  return 0;
}
