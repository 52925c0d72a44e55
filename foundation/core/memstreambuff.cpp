/*
 * Keeps a stream's bytes in one malloc'ed block, read and overwritten at a single shared cursor.
 * Write asks Grow for room, while Allocate picks Grow or Shrink; both work in whole steps and end
 * in Resize, which reallocates. Pointers obtained from GetBuffer can therefore go stale after any
 * growing call. The nested forms check or add a length, then pass the bytes through the plain Read
 * and Write. Since writing moves the same cursor, it must be set back before the new bytes can be
 * read.
 */
#include "foundation/core/memstreambuff.h"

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
constexpr unsigned long kCopyChunk = 64 * 1024;

char* AllocateBytes(unsigned long n) {
  if (n == 0) return nullptr;
  char* p = static_cast<char*>(std::malloc(n));
  if (!p) throw std::bad_alloc();
  return p;
}

} // namespace

memstreambuff::memstreambuff() = default;

memstreambuff::memstreambuff(unsigned long step)
    : mBuffer(AllocateBytes(step)), mCapacity(step), mStep(step ? step : kDefaultStep) {}

memstreambuff::memstreambuff(unsigned long size, unsigned long step)
    : mBuffer(AllocateBytes(size)), mCapacity(size), mStep(step ? step : kDefaultStep) {}

memstreambuff::memstreambuff(const memstreambuff& other)
    : streambuff(other), mBuffer(AllocateBytes(other.mCapacity)), mCursor(other.mCursor),
      mEnd(other.mEnd), mCapacity(other.mCapacity), mStep(other.mStep) {
  // Copies the whole capacity, so bytes stored through GetBuffer but not yet marked by
  // SetBufferEnd come along.
  if (mCapacity) std::memcpy(mBuffer, other.mBuffer, mCapacity);
}

memstreambuff::memstreambuff(memstreambuff&& other) noexcept
    : mBuffer(std::exchange(other.mBuffer, nullptr)), mCursor(std::exchange(other.mCursor, 0)),
      mEnd(std::exchange(other.mEnd, 0)), mCapacity(std::exchange(other.mCapacity, 0)),
      mStep(other.mStep) {}

// The by-value parameter is built before the swap, so a failed copy leaves this buffer untouched;
// its destructor frees the old storage.
memstreambuff& memstreambuff::operator=(memstreambuff other) noexcept {
  swap(other);
  return *this;
}

memstreambuff::~memstreambuff() { std::free(mBuffer); }

void memstreambuff::swap(memstreambuff& other) noexcept {
  std::swap(mBuffer, other.mBuffer);
  std::swap(mCursor, other.mCursor);
  std::swap(mEnd, other.mEnd);
  std::swap(mCapacity, other.mCapacity);
  std::swap(mStep, other.mStep);
}

void memstreambuff::Delete() {
  std::free(mBuffer);
  mBuffer = nullptr;
  mCursor = mEnd = mCapacity = 0;
}

void memstreambuff::Clear() { mCursor = mEnd = 0; }

// Step rule: a growth by d becomes step * (d / step + 1) (at least one whole
// step); a shrink by d is cut to whole steps and never goes below 0.
void memstreambuff::Grow(unsigned long d) {
  // An exact multiple still gets the extra step: with step 128, d = 100 adds 128 bytes and d = 128
  // adds 256.
  unsigned long steps = d / mStep + 1;
  if (steps > kMaxSize / mStep || steps * mStep > kMaxSize - mCapacity) throw std::bad_alloc();
  Resize(mCapacity + steps * mStep);
}

void memstreambuff::Shrink(unsigned long d) {
  // With capacity 1000, step 128 and d = 300, cut is 256 and 744 bytes remain.
  unsigned long cut = d - d % mStep;
  Resize(cut >= mCapacity ? 0 : mCapacity - cut);
}

void memstreambuff::Resize(unsigned long capacity) {
  if (capacity == mCapacity) return;
  if (capacity == 0) {
    std::free(mBuffer);
    mBuffer = nullptr;
  } else {
    // Kept in p first, because a failed realloc leaves the old block valid and still owned by
    // mBuffer.
    char* p = static_cast<char*>(std::realloc(mBuffer, capacity));
    if (!p) throw std::bad_alloc();
    mBuffer = p;
  }
  mCapacity = capacity;
}

void memstreambuff::SetCursorPos(long offset, basic_binstream::cursorref_type mode) {
  unsigned long cursor;
  switch (mode) {
  case basic_binstream::kFromStart:
    if (offset < 0 || static_cast<unsigned long>(offset) > mEnd) throw std::out_of_range("");
    cursor = static_cast<unsigned long>(offset);
    break;
  case basic_binstream::kFromEnd: {
    if (offset > 0) throw std::out_of_range("");
    // Adding 1 before negating keeps the most negative long from overflowing: -5 becomes 4, then
    // 5.
    unsigned long back = offset == 0 ? 0 : static_cast<unsigned long>(-(offset + 1)) + 1;
    if (back > mEnd) throw std::out_of_range("");
    cursor = mEnd - back;
    break;
  }
  case basic_binstream::kFromCurrent:
    if (offset < 0) {
      unsigned long back = static_cast<unsigned long>(-(offset + 1)) + 1;
      if (back > mCursor) throw std::out_of_range("");
      cursor = mCursor - back;
    } else {
      // The limit is the capacity, not the end; seeking does not grow the storage. With cursor and
      // end at 10, moving by 20 zeroes bytes 10 to 29 and sets the end to 30.
      if (static_cast<unsigned long>(offset) > mCapacity - mCursor) throw std::out_of_range("");
      cursor = mCursor + static_cast<unsigned long>(offset);
    }
    break;
  default:
    return;
  }
  mCursor = cursor;
  if (mCursor > mEnd) {
    std::memset(mBuffer + mEnd, 0, mCursor - mEnd);
    mEnd = mCursor;
  }
}

void memstreambuff::AllocateMore(unsigned long n) {
  if (n > kMaxSize - mCapacity) throw std::bad_alloc();
  // Step 0 also puts the step back to kDefaultStep for later growth.
  Allocate(mCapacity + n, 0);
}

void memstreambuff::Allocate(unsigned long size, unsigned long step) {
  mStep = step ? step : kDefaultStep;
  // Raising size to the end keeps a shrink from cutting off valid bytes.
  size = std::max(size, mEnd);
  if (size >= mCapacity)
    Grow(size - mCapacity);
  else
    Shrink(mCapacity - size);
}

unsigned long memstreambuff::Read(char* target, unsigned long n) {
  unsigned long count = std::min(n, mEnd - mCursor);
  if (count) std::memcpy(target, mBuffer + mCursor, count);
  mCursor += count;
  return count;
}

unsigned long memstreambuff::Write(const char* source, unsigned long n) {
  if (n == 0) return 0;
  if (n > kMaxSize - mCursor) throw std::bad_alloc();
  if (mCursor + n > mCapacity) {
    // The source may lie inside this buffer, which the growth moves.
    auto at = reinterpret_cast<std::uintptr_t>(source), start = reinterpret_cast<std::uintptr_t>(mBuffer);
    if (mBuffer && at >= start && at - start < mCapacity) {
      // Copied before Grow, since realloc may free the bytes source points to. The repeated call
      // then finds enough capacity and goes straight to the move.
      std::vector<char> copy(source, source + n);
      Grow(mCursor + n - mCapacity);
      return Write(copy.data(), n);
    }
    Grow(mCursor + n - mCapacity);
  }
  std::memmove(mBuffer + mCursor, source, n);
  mCursor += n;
  // Overwriting inside the valid bytes leaves the end alone; only writing past it moves it.
  mEnd = std::max(mEnd, mCursor);
  return n;
}

void memstreambuff::SetBuffer(char* storage, unsigned long n) {
  // Handing back the current block is allowed, and must not free it.
  if (storage != mBuffer) std::free(mBuffer);
  mBuffer = storage;
  mCapacity = mEnd = n;
  mCursor = 0;
}

void memstreambuff::SetBufferEnd(unsigned long n) {
  if (n > mCapacity) throw std::out_of_range("memstreambuff: end past the capacity");
  mEnd = n;
  mCursor = std::min(mCursor, mEnd);
}

void memstreambuff::CopyFrom(streambuff* source) {
  if (source == this) return;
  if (auto* mem = dynamic_cast<memstreambuff*>(source)) {
    Clear();
    // Clear has already set the end to 0, so only the source's size counts here.
    if (mem->mEnd > mCapacity) Allocate(mem->mEnd, mStep);
    if (mem->mEnd) std::memcpy(mBuffer, mem->mBuffer, mem->mEnd);
    mEnd = mem->mEnd;
    return;
  }
  long saved = source->GetCursorPos();
  unsigned long size = source->GetSize();
  Clear();
  if (size > mCapacity) Allocate(size, mStep);
  source->SetCursorPos(0, basic_binstream::kFromStart);
  std::vector<char> chunk(std::min(size, kCopyChunk));
  while (mEnd < size) {
    unsigned long got = source->Read(chunk.data(), static_cast<unsigned long>(std::min<std::size_t>(size - mEnd, chunk.size())));
    // Stops if the source delivers fewer bytes than its size announced, which would otherwise loop
    // forever.
    if (got == 0) break;
    Write(chunk.data(), got);
  }
  mCursor = 0;
  source->SetCursorPos(saved, basic_binstream::kFromStart);
}

unsigned long memstreambuff::Write(const memstreambuff& other) {
  if (&other == this) {
    // Writing the length first would change the very bytes and end still to be copied.
    memstreambuff copy(*this);
    return Write(copy);
  }
  unsigned long long length = other.mEnd;
  Write(reinterpret_cast<const char*>(&length), sizeof length);
  if (other.mEnd) Write(other.mBuffer, other.mEnd);
  return sizeof length + other.mEnd;
}

unsigned long memstreambuff::Read(memstreambuff* other) {
  if (other == this) throw std::invalid_argument("memstreambuff: cannot read a buffer into itself");
  unsigned long long length = 0;
  if (mEnd - mCursor < sizeof length)
    throw std::out_of_range("memstreambuff: nested length cut short");
  std::memcpy(&length, mBuffer + mCursor, sizeof length);
  // The first check keeps this subtraction from wrapping. With 20 bytes left, a length of up to 12
  // passes; the cursor moves only after both checks.
  if (length > mEnd - mCursor - sizeof length)
    throw std::out_of_range("memstreambuff: nested length " + std::to_string(length) +
                            " exceeds the bytes held");
  mCursor += sizeof length;
  other->Clear();
  if (length > other->mCapacity) other->Allocate(length, other->mStep);
  // Returns the payload count alone, whereas the nested Write also counts its 8 length bytes.
  unsigned long count = Read(other->mBuffer, length);
  other->mEnd = count;
  return count;
}
