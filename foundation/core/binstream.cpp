/*
 * Turns numbers, strings, arrays and whole streams into bytes and back, on top of the stream's own
 * Read, Write and cursor calls. Scalars and arrays are reversed byte by byte when IsSwapped()
 * holds and otherwise keep the host's little-endian order, so a reader needs the mode the writer
 * had. Strings and nested streams follow a 32-bit length, which the reader checks against the
 * bytes left before it allocates. No type tags are written: values must be read back in the same
 * order and with matching types.
 */
#include "foundation/core/binstream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "byte-order modes assume a little-endian host");

namespace {

// The largest length the 32-bit prefix can hold.
constexpr unsigned long kMaxLength = std::numeric_limits<uint32_t>::max();
constexpr unsigned long kCopyChunk = 64 * 1024;

// Reversal is its own inverse, so reading and writing share it: 0x1234 becomes 0x3412, and 0x3412
// becomes 0x1234 again.
template <typename U> U Swap(U v) {
  static_assert(std::is_unsigned_v<U>);
  if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(v));
  else if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(v));
  else return static_cast<U>(__builtin_bswap64(v));
}

unsigned long CheckedBytes(unsigned long count, unsigned long itemSize) {
  // Dividing the limit avoids the overflow that multiplying first could cause.
  if (count > std::numeric_limits<unsigned long>::max() / itemSize)
    throw std::length_error("binstream: array too large");
  return count * itemSize;
}

} // namespace

// Works on the unsigned type of the same width, since Swap accepts only unsigned values; the cast
// keeps the bit pattern of negative numbers.
template <typename T> void basic_binstream::WriteScalar(T v) {
  using U = std::make_unsigned_t<T>;
  U bits = static_cast<U>(v);
  if (IsSwapped()) bits = Swap(bits);
  char bytes[sizeof(U)];
  std::memcpy(bytes, &bits, sizeof bits);
  Write(bytes, sizeof bytes);
}

template <typename T> T basic_binstream::ReadScalar() {
  using U = std::make_unsigned_t<T>;
  char bytes[sizeof(U)];
  ReadExactly(bytes, sizeof bytes);
  U bits;
  std::memcpy(&bits, bytes, sizeof bits);
  if (IsSwapped()) bits = Swap(bits);
  return static_cast<T>(bits);
}

template <typename T> void basic_binstream::WriteArray(const T* values, unsigned long count) {
  unsigned long bytes = CheckedBytes(count, sizeof(T));
  // An empty array returns before the pointer is used.
  if (bytes == 0) return;
  if (!IsSwapped()) {
    Write(reinterpret_cast<const char*>(values), bytes);
    return;
  }
  // The caller's array is const, so the swap needs a copy; a swapped write therefore takes a
  // second buffer as large as the array.
  std::vector<T> swapped(values, values + count);
  for (T& v : swapped) v = Swap(v);
  Write(reinterpret_cast<const char*>(swapped.data()), bytes);
}

template <typename T> void basic_binstream::ReadArray(T* values, unsigned long count) {
  unsigned long bytes = CheckedBytes(count, sizeof(T));
  if (bytes == 0) return;
  // Checked before reading, so a count that is too large leaves the caller's array untouched.
  if (bytes > BytesLeft())
    throw std::out_of_range("binstream: array longer than the bytes left");
  ReadExactly(reinterpret_cast<char*>(values), bytes);
  if (IsSwapped())
    for (unsigned long i = 0; i < count; ++i) values[i] = Swap(values[i]);
}

// Measures by moving the cursor to the end and back, so it needs a stream that can seek. With the
// cursor at 10 and the end at 25 it gives 15; at or past the end it gives 0.
unsigned long basic_binstream::BytesLeft() {
  long pos = GetCursorPos();
  SetCursorPos(0, kFromEnd);
  long end = GetCursorPos();
  SetCursorPos(pos, kFromStart);
  return end > pos ? static_cast<unsigned long>(end - pos) : 0;
}

// On a short read the target may already hold part of the data when the exception leaves.
void basic_binstream::ReadExactly(char* target, unsigned long n) {
  if (n == 0) return;
  if (Read(target, n) != n)
    throw std::out_of_range("binstream: value cut short by the end of the stream");
}

uint32_t basic_binstream::ReadLength(unsigned long itemSize) {
  uint32_t length = ReadScalar<uint32_t>();
  // The prefix is already consumed here, so only the payload counts: length 10 with itemSize 2
  // needs 20 bytes. The 64-bit product cannot wrap for the item sizes used here, and a damaged
  // length fails before the caller allocates memory for it.
  if (static_cast<unsigned long long>(length) * itemSize > BytesLeft())
    throw std::out_of_range("binstream: announced length " + std::to_string(length) +
                            " exceeds the bytes left in the stream");
  return length;
}

void basic_binstream::WriteLength(unsigned long long length) {
  // Thrown before the prefix is written, so a refused string leaves no bytes behind.
  if (length > kMaxLength)
    throw std::length_error("binstream: length above 4 GiB - 1 cannot be written");
  WriteScalar(static_cast<uint32_t>(length));
}

basic_binstream& basic_binstream::operator<<(signed char v) { Write(reinterpret_cast<const char*>(&v), 1); return *this; }
basic_binstream& basic_binstream::operator<<(unsigned char v) { Write(reinterpret_cast<const char*>(&v), 1); return *this; }
basic_binstream& basic_binstream::operator<<(bool v) { char b = v ? 1 : 0; Write(&b, 1); return *this; }
basic_binstream& basic_binstream::operator<<(short v) { WriteScalar<int16_t>(v); return *this; }
basic_binstream& basic_binstream::operator<<(unsigned short v) { WriteScalar<uint16_t>(v); return *this; }
basic_binstream& basic_binstream::operator<<(int v) { WriteScalar<int32_t>(v); return *this; }
basic_binstream& basic_binstream::operator<<(unsigned int v) { WriteScalar<uint32_t>(v); return *this; }
basic_binstream& basic_binstream::operator<<(long long v) { WriteScalar<int64_t>(v); return *this; }
basic_binstream& basic_binstream::operator<<(unsigned long long v) { WriteScalar<uint64_t>(v); return *this; }
// Passing the bits as an integer lets the byte swap apply to floating-point values too.
basic_binstream& basic_binstream::operator<<(float v) { WriteScalar(std::bit_cast<uint32_t>(v)); return *this; }
basic_binstream& basic_binstream::operator<<(double v) { WriteScalar(std::bit_cast<uint64_t>(v)); return *this; }
// Stored as an 8-byte double, so any precision beyond that is lost.
basic_binstream& basic_binstream::operator<<(long double v) { return *this << static_cast<double>(v); }

basic_binstream& basic_binstream::operator<<(const std::string& v) {
  WriteLength(v.size());
  if (!v.empty()) Write(v.data(), v.size());
  return *this;
}

basic_binstream& basic_binstream::operator<<(const ustring& v) {
  // The length counts 16-bit units, not bytes: three units take 4 + 6 = 10 bytes in the stream.
  WriteLength(v.size());
  WriteArray<uint16_t>(v.data(), v.size());
  return *this;
}

// Copies the whole of the other stream, wherever its cursor stood, and leaves that cursor moved.
// The content goes over unswapped; only the length follows this stream's byte order. 150000 bytes
// pass in chunks of at most 65536, 65536 and 18928.
basic_binstream& basic_binstream::operator<<(basic_binstream& other) {
  if (&other == this) throw std::invalid_argument("binstream: a stream cannot be nested in itself");
  other.SetCursorPos(0, kFromEnd);
  long size = other.GetCursorPos();
  WriteLength(static_cast<unsigned long long>(size));
  other.SetCursorPos(0, kFromStart);
  std::vector<char> chunk(std::min<unsigned long>(size, kCopyChunk));
  unsigned long left = size;
  while (left > 0) {
    unsigned long got = other.Read(chunk.data(), std::min<unsigned long>(left, chunk.size()));
    // Without this, a read that yields nothing would repeat forever, as left would not shrink.
    if (got == 0) throw std::out_of_range("binstream: nested stream shorter than its size");
    Write(chunk.data(), got);
    left -= got;
  }
  return *this;
}

basic_binstream& basic_binstream::operator>>(signed char& v) { ReadExactly(reinterpret_cast<char*>(&v), 1); return *this; }
basic_binstream& basic_binstream::operator>>(unsigned char& v) { ReadExactly(reinterpret_cast<char*>(&v), 1); return *this; }
// Any non-zero byte reads as true, though the writer stores only 0 or 1.
basic_binstream& basic_binstream::operator>>(bool& v) { char b; ReadExactly(&b, 1); v = b != 0; return *this; }
basic_binstream& basic_binstream::operator>>(short& v) { v = ReadScalar<int16_t>(); return *this; }
basic_binstream& basic_binstream::operator>>(unsigned short& v) { v = ReadScalar<uint16_t>(); return *this; }
basic_binstream& basic_binstream::operator>>(int& v) { v = ReadScalar<int32_t>(); return *this; }
basic_binstream& basic_binstream::operator>>(unsigned int& v) { v = ReadScalar<uint32_t>(); return *this; }
basic_binstream& basic_binstream::operator>>(long long& v) { v = ReadScalar<int64_t>(); return *this; }
basic_binstream& basic_binstream::operator>>(unsigned long long& v) { v = ReadScalar<uint64_t>(); return *this; }
basic_binstream& basic_binstream::operator>>(float& v) { v = std::bit_cast<float>(ReadScalar<uint32_t>()); return *this; }
basic_binstream& basic_binstream::operator>>(double& v) { v = std::bit_cast<double>(ReadScalar<uint64_t>()); return *this; }
basic_binstream& basic_binstream::operator>>(long double& v) { double d; *this >> d; v = d; return *this; }

basic_binstream& basic_binstream::operator>>(std::string& v) {
  uint32_t length = ReadLength(1);
  // Filled as a local and swapped in last, so v keeps its old value if the read throws.
  std::string s(length, '\0');
  ReadExactly(s.data(), length);
  v.swap(s);
  return *this;
}

basic_binstream& basic_binstream::operator>>(ustring& v) {
  uint32_t length = ReadLength(2);
  ustring s(length, 0);
  ReadArray<uint16_t>(s.data(), length);
  v.swap(s);
  return *this;
}

basic_binstream& basic_binstream::operator>>(basic_binstream& other) {
  if (&other == this) throw std::invalid_argument("binstream: a stream cannot be nested in itself");
  uint32_t length = ReadLength(1);
  // Writing starts at the beginning of the other stream, and the final rewind leaves it ready to
  // be read from there.
  other.SetCursorPos(0, kFromStart);
  std::vector<char> chunk(std::min<unsigned long>(length, kCopyChunk));
  unsigned long left = length;
  while (left > 0) {
    unsigned long n = std::min<unsigned long>(left, chunk.size());
    ReadExactly(chunk.data(), n);
    other.Write(chunk.data(), n);
    left -= n;
  }
  other.SetCursorPos(0, kFromStart);
  return *this;
}

void basic_binstream::WriteInt16(const unsigned short* values, unsigned long count) { WriteArray<uint16_t>(values, count); }
void basic_binstream::WriteInt32(const unsigned int* values, unsigned long count) { WriteArray<uint32_t>(values, count); }
// Names unsigned long long rather than uint64_t, which is unsigned long on some platforms; the
// pointer types would then not match.
void basic_binstream::WriteInt64(const unsigned long long* values, unsigned long count) { WriteArray<unsigned long long>(values, count); }
void basic_binstream::ReadInt16(unsigned short* values, unsigned long count) { ReadArray<uint16_t>(values, count); }
void basic_binstream::ReadInt32(unsigned int* values, unsigned long count) { ReadArray<uint32_t>(values, count); }
void basic_binstream::ReadInt64(unsigned long long* values, unsigned long count) { ReadArray<unsigned long long>(values, count); }
