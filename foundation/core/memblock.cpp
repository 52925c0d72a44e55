/*
 * Implements two growable byte blocks on realloc and free. memblock allocates exactly its size,
 * while amortizedmemblock keeps spare capacity and a cursor, so it can also be read and written
 * like a stream. Changes of size go through resize, which may move the storage, so operations that
 * take a source pointer first check whether it points into the block itself. Both are streamed as
 * a 32-bit length followed by the bytes.
 */
#include "foundation/core/memblock.h"

#include "foundation/core/binstream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr unsigned long kMaxSize = std::numeric_limits<unsigned long>::max();
// The largest size as a float (rounded up): products at or above it do not
// fit a capacity.
constexpr float kCapacityLimit = static_cast<float>(kMaxSize);

// Size 0 is represented by a null pointer. When realloc fails the old storage is still valid, and
// since callers assign mData only from the returned value, the throw leaves their block unchanged.
char* Reallocate(char* data, unsigned long n) {
  if (n == 0) {
    std::free(data);
    return nullptr;
  }
  char* p = static_cast<char*>(std::realloc(data, n));
  if (!p) throw std::bad_alloc();
  return p;
}

unsigned long AddSizes(unsigned long a, unsigned long b) {
  // Testing against the remainder cannot wrap, whereas a wrapped sum would give a small allocation
  // and the following copy would run past it.
  if (b > kMaxSize - a) throw std::bad_alloc();
  return a + b;
}

// Whether p points into [data, data + size) (compared as addresses, since p
// may belong to another object).
bool Inside(const char* p, const char* data, unsigned long size) {
  // The start is compared before the subtraction, so the unsigned difference cannot wrap for
  // addresses below the block.
  auto at = reinterpret_cast<std::uintptr_t>(p), start = reinterpret_cast<std::uintptr_t>(data);
  return data && at >= start && at - start < size;
}

// Appends n bytes to a block whose storage of `allocated` bytes may hold the
// source (the block's resize may move that storage).
template <typename Block>
void AppendBytes(Block& block, unsigned long allocated, const char* source, unsigned long n) {
  if (n == 0) return;
  unsigned long old = block.size();
  // Keep the offset, since the pointer may dangle after resize. Appending bytes 1 and 2 of "abcd"
  // to itself resizes to 6 and copies from offset 1, giving "abcdbc".
  if (Inside(source, block.data(), allocated)) {
    unsigned long offset = source - block.data();
    block.resize(AddSizes(old, n));
    std::memmove(block.data() + old, block.data() + offset, n);
  } else {
    block.resize(AddSizes(old, n));
    std::memcpy(block.data() + old, source, n);
  }
}

} // namespace

// ---- memblock

memblock::memblock(unsigned long n) : mData(Reallocate(nullptr, n)), mSize(n) {}

memblock::memblock(const memblock& other)
    : mData(Reallocate(nullptr, other.mSize)), mSize(other.mSize) {
  if (mSize) std::memcpy(mData, other.mData, mSize);
}

memblock::memblock(memblock&& other) noexcept
    : mData(std::exchange(other.mData, nullptr)), mSize(std::exchange(other.mSize, 0)) {}

// The parameter is already a complete copy or a moved value, so a failed allocation happens before
// this block changes. Its destructor frees the old storage after the swap.
memblock& memblock::operator=(memblock other) noexcept {
  swap(other);
  return *this;
}

memblock::~memblock() { std::free(mData); }

void memblock::swap(memblock& other) noexcept {
  std::swap(mData, other.mData);
  std::swap(mSize, other.mSize);
}

// Bytes gained by growing are not initialized; the caller has to fill them.
void memblock::resize(unsigned long n) {
  if (n == mSize) return;
  mData = Reallocate(mData, n);
  mSize = n;
}

void memblock::clear() {
  std::free(mData);
  mData = nullptr;
  mSize = 0;
}

void memblock::append(const memblock& other) { append(other.mData, other.mSize); }
void memblock::append(const std::string& text) { append(text.data(), text.size()); }

void memblock::append(const ustring& text) {
  append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(unsigned short));
}

void memblock::append(const char* source, unsigned long n) { AppendBytes(*this, mSize, source, n); }

void memblock::TransferTo(memblock* target) {
  // Without this test, clear would discard the very bytes to be transferred.
  if (target == this) return;
  target->clear();
  target->swap(*this);
}

void memblock::ExtractBuffer(unsigned long* size, char** data) {
  *size = std::exchange(mSize, 0);
  *data = std::exchange(mData, nullptr);
}

void memblock::WriteToStream(basic_binstream& stream) const {
  stream.WriteLength(mSize);
  if (mSize) stream.Write(mData, mSize);
}

void memblock::ReadFromStream(basic_binstream& stream) {
  uint32_t length = stream.ReadLength(1);
  // Read into a separate block and swap last, so an exception leaves the old contents in place.
  memblock block(length);
  // Keeps only what arrived: a length of 10 with 7 bytes read leaves a block of 7.
  block.resize(length ? stream.Read(block.mData, length) : 0);
  swap(block);
}

basic_binstream& operator<<(basic_binstream& stream, const memblock& block) {
  block.WriteToStream(stream);
  return stream;
}

basic_binstream& operator>>(basic_binstream& stream, memblock& block) {
  block.ReadFromStream(stream);
  return stream;
}

// ---- amortizedmemblock

amortizedmemblock::amortizedmemblock(float growthFactor, bool fixed)
    : mGrowthFactor(growthFactor), mFixed(fixed) {}

amortizedmemblock::amortizedmemblock(const amortizedmemblock& other)
    : mGrowthFactor(other.mGrowthFactor), mFixed(other.mFixed), mCapacity(other.mCapacity),
      mSize(other.mSize), mData(Reallocate(nullptr, other.mCapacity)), mCursor(other.mCursor) {
  if (mSize) std::memcpy(mData, other.mData, mSize);
}

amortizedmemblock::amortizedmemblock(amortizedmemblock&& other) noexcept
    : mGrowthFactor(other.mGrowthFactor), mFixed(other.mFixed),
      mCapacity(std::exchange(other.mCapacity, 0)), mSize(std::exchange(other.mSize, 0)),
      mData(std::exchange(other.mData, nullptr)), mCursor(std::exchange(other.mCursor, 0)) {}

amortizedmemblock& amortizedmemblock::operator=(amortizedmemblock other) noexcept {
  swap(other);
  return *this;
}

amortizedmemblock::~amortizedmemblock() { std::free(mData); }

void amortizedmemblock::swap(amortizedmemblock& other) noexcept {
  std::swap(mGrowthFactor, other.mGrowthFactor);
  std::swap(mFixed, other.mFixed);
  std::swap(mCapacity, other.mCapacity);
  std::swap(mSize, other.mSize);
  std::swap(mData, other.mData);
  std::swap(mCursor, other.mCursor);
}

// factor x count in float, truncated; never below count (a factor of 1 or
// less, or float rounding of large counts, must not leave the size unbacked).
unsigned long amortizedmemblock::GrownCapacity(unsigned long count) const {
  float product = mGrowthFactor * static_cast<float>(count);
  // The negated form also catches NaN. Converting a negative or too large float to an integer
  // would be undefined, so the plain count is used.
  if (!(product >= 0.0f && product < kCapacityLimit)) return count;
  // With a factor of 1.5, 100 gives 150. With 1.0, 16777217 rounds to 16777216 as a float, and max
  // restores the missing byte.
  return std::max(static_cast<unsigned long>(product), count);
}

void amortizedmemblock::SetCapacity(unsigned long capacity) {
  if (capacity == mCapacity) return;
  mData = Reallocate(mData, capacity);
  mCapacity = capacity;
}

void amortizedmemblock::resize(unsigned long count) {
  if (count > mCapacity) {
    SetCapacity(GrownCapacity(count));
  } else if (!mFixed && static_cast<float>(count) <
                            static_cast<float>(mCapacity) / mGrowthFactor / mGrowthFactor) {
    SetCapacity(GrownCapacity(count));
  }
  mSize = count;
  // A cursor past the new end is pulled back to it, even when the block grew: size 5, cursor 20,
  // resize to 8 puts the cursor at 8.
  if (mCursor > 0 && static_cast<unsigned long>(mCursor) > count) mCursor = static_cast<long>(count);
}

void amortizedmemblock::CheckRange(long pos, unsigned long n) const {
  // pos is checked first so that mSize - pos cannot wrap. pos equal to mSize is valid with n of 0,
  // which allows inserting at the end.
  if (pos < 0 || static_cast<unsigned long>(pos) > mSize || n > mSize - pos)
    throw std::out_of_range("amortizedmemblock: range outside the block");
}

void amortizedmemblock::replace(long pos, unsigned long length, const char* source,
                                unsigned long sourceLength) {
  CheckRange(pos, length);
  std::vector<char> copy;
  // Both the resize and the tail move can displace or overwrite a source inside this block, so it
  // is copied out first.
  if (sourceLength && Inside(source, mData, mCapacity)) {
    copy.assign(source, source + sourceLength);
    source = copy.data();
  }
  // Taken before resize changes mSize. Replacing 2 bytes at 1 of "abcdef" with "XYZW" has a tail
  // of 3, which moves from 3 to 5 and gives "aXYZWdef".
  unsigned long tail = mSize - pos - length;
  if (sourceLength > length) {
    resize(AddSizes(mSize - length, sourceLength));
    std::memmove(mData + pos + sourceLength, mData + pos + length, tail);
  } else if (sourceLength < length) {
    // When shrinking, the tail moves first, because resize may cut off the storage it lies in.
    std::memmove(mData + pos + sourceLength, mData + pos + length, tail);
    resize(mSize - length + sourceLength);
  }
  if (sourceLength) std::memcpy(mData + pos, source, sourceLength);
}

// Opens a gap of n bytes at pos and leaves its contents unspecified for the caller to fill.
void amortizedmemblock::insert(long pos, unsigned long n) {
  CheckRange(pos, 0);
  unsigned long tail = mSize - pos;
  resize(AddSizes(mSize, n));
  if (n && tail) std::memmove(mData + pos + n, mData + pos, tail);
}

void amortizedmemblock::remove(long pos, unsigned long n) {
  CheckRange(pos, n);
  std::memmove(mData + pos, mData + pos + n, mSize - pos - n);
  resize(mSize - n);
}

void amortizedmemblock::SetCursorPos(long offset, basic_binstream::cursorref_type mode) {
  long base;
  switch (mode) {
  case basic_binstream::kFromStart: base = 0; break;
  case basic_binstream::kFromEnd: base = static_cast<long>(mSize); break;
  case basic_binstream::kFromCurrent: base = mCursor; break;
  default: return;
  }
  // A position past the end is accepted: Read returns 0 there and Write fills the gap. On overflow
  // or a negative result the old cursor stays.
  long cursor;
  if (__builtin_add_overflow(base, offset, &cursor) || cursor < 0)
    throw std::out_of_range("amortizedmemblock: cursor before the start");
  mCursor = cursor;
}

unsigned long amortizedmemblock::Read(char* target, unsigned long n) {
  if (static_cast<unsigned long>(mCursor) >= mSize) return 0;
  // Near the end the read is short: size 10, cursor 8 and n 5 copy 2 bytes.
  unsigned long count = std::min(n, mSize - mCursor);
  std::memcpy(target, mData + mCursor, count);
  mCursor += count;
  return count;
}

unsigned long amortizedmemblock::Write(const char* source, unsigned long n) {
  if (n == 0) return 0;
  unsigned long cursor = static_cast<unsigned long>(mCursor);
  unsigned long end = AddSizes(cursor, n);
  if (end > mSize) {
    std::vector<char> copy;
    if (Inside(source, mData, mCapacity)) {
      copy.assign(source, source + n);
      source = copy.data();
    }
    unsigned long old = mSize;
    resize(end);
    // Zeroes the gap left by a cursor past the old end: size 3, cursor 5 and 2 bytes written clear
    // positions 3 and 4 and make the size 7.
    if (cursor > old) std::memset(mData + old, 0, cursor - old);
    std::memcpy(mData + cursor, source, n);
  } else {
    // Nothing is reallocated here, but the source may overlap the destination, hence memmove.
    std::memmove(mData + cursor, source, n);
  }
  mCursor = static_cast<long>(end);
  return n;
}

void amortizedmemblock::append(const amortizedmemblock& other) { append(other.mData, other.mSize); }
void amortizedmemblock::append(const std::string& text) { append(text.data(), text.size()); }

void amortizedmemblock::append(const ustring& text) {
  append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(unsigned short));
}

void amortizedmemblock::append(const char* source, unsigned long n) {
  AppendBytes(*this, mCapacity, source, n);
}

void amortizedmemblock::append(unsigned long n) { resize(AddSizes(mSize, n)); }

void amortizedmemblock::clear() {
  std::free(mData);
  mData = nullptr;
  mSize = mCapacity = 0;
}

// Moves storage, size and cursor; both blocks keep their own growth factor and mFixed.
void amortizedmemblock::TransferTo(amortizedmemblock* target) {
  if (target == this) return;
  std::free(target->mData);
  target->mData = std::exchange(mData, nullptr);
  target->mCapacity = std::exchange(mCapacity, 0);
  target->mSize = std::exchange(mSize, 0);
  target->mCursor = std::exchange(mCursor, 0);
}

void amortizedmemblock::ExtractBuffer(unsigned long* size, char** data) {
  // Trims the spare capacity so that the buffer handed out is exactly *size bytes. The caller owns
  // it and must release it with std::free; an empty block yields null.
  if (mCapacity > mSize) SetCapacity(mSize);
  *size = std::exchange(mSize, 0);
  *data = std::exchange(mData, nullptr);
  mCapacity = 0;
  mCursor = 0;
}

void amortizedmemblock::WriteToStream(basic_binstream& stream) const {
  stream.WriteLength(mSize);
  if (mSize) stream.Write(mData, mSize);
}

void amortizedmemblock::ReadFromStream(basic_binstream& stream) {
  uint32_t length = stream.ReadLength(1);
  // ReadLength has accepted the length by now, so a rejected one leaves the block untouched. The
  // bytes go straight into this block's storage, and a short read trims the size.
  resize(length);
  if (length) resize(stream.Read(mData, length));
}

basic_binstream& operator<<(basic_binstream& stream, const amortizedmemblock& block) {
  block.WriteToStream(stream);
  return stream;
}

basic_binstream& operator>>(basic_binstream& stream, amortizedmemblock& block) {
  block.ReadFromStream(stream);
  return stream;
}
