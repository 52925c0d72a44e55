#pragma once
// Owning byte blocks.
//
// memblock: a plain block whose size is its allocation.
// amortizedmemblock: a growable block with a cursor; growing past the
// capacity allocates growth factor x size (computed in float), and unless the
// block is fixed it shrinks to factor x size once the size falls below
// capacity / factor / factor. The capacity is never below the size.
//
// Storage is allocated with std::malloc; ExtractBuffer hands it to the caller,
// who frees it with std::free. Stream form (both): a 32-bit size in the
// stream's byte order, then the bytes. Reading checks the announced size
// against the bytes left before allocating (std::out_of_range otherwise, the
// block unchanged). Allocation failures raise std::bad_alloc; positions and
// ranges outside the block raise std::out_of_range. Not locked.

#include "foundation/core/binstream.h"
#include "foundation/core/ustring.h"

#include <string>

class memblock {
public:
  memblock() = default;
  explicit memblock(unsigned long n);
  memblock(const memblock& other);
  memblock(memblock&& other) noexcept;
  memblock& operator=(memblock other) noexcept;
  ~memblock();

  void swap(memblock& other) noexcept;

  char* data() { return mData; }
  const char* data() const { return mData; }
  unsigned long size() const { return mSize; }
  bool empty() const { return mSize == 0; }

  // Exactly n bytes, keeping the first min(n, size); same storage when n == size.
  void resize(unsigned long n);
  void clear();
  void append(const memblock& other);
  void append(const std::string& text);
  void append(const char* source, unsigned long n);
  // Raw code units, two bytes each in host order.
  void append(const ustring& text);

  // Frees the target's storage and gives it this block's; this becomes empty.
  void TransferTo(memblock* target);
  // Hands the storage to the caller (free it with std::free); this becomes empty.
  void ExtractBuffer(unsigned long* size, char** data);

  void WriteToStream(basic_binstream& stream) const;
  void ReadFromStream(basic_binstream& stream);

private:
  char* mData = nullptr;
  unsigned long mSize = 0;
};

basic_binstream& operator<<(basic_binstream& stream, const memblock& block);
basic_binstream& operator>>(basic_binstream& stream, memblock& block);

class amortizedmemblock {
public:
  static constexpr float kDefaultGrowthFactor = 1.1f;

  explicit amortizedmemblock(float growthFactor = kDefaultGrowthFactor, bool fixed = false);
  amortizedmemblock(const amortizedmemblock& other);
  amortizedmemblock(amortizedmemblock&& other) noexcept;
  amortizedmemblock& operator=(amortizedmemblock other) noexcept;
  ~amortizedmemblock();

  void swap(amortizedmemblock& other) noexcept;

  char* data() { return mData; }
  const char* data() const { return mData; }
  unsigned long size() const { return mSize; }
  unsigned long capacity() const { return mCapacity; }
  bool empty() const { return mSize == 0; }
  float GetGrowthFactor() const { return mGrowthFactor; }
  void SetGrowthFactor(float factor) { mGrowthFactor = factor; }
  bool IsFixed() const { return mFixed; }
  // A fixed block never shrinks its storage.
  void SetFixed(bool fixed) { mFixed = fixed; }

  // Sets the size by the growth rule; a cursor beyond count moves back to it.
  void resize(unsigned long count);
  // Replaces length bytes at pos by sourceLength bytes of source.
  void replace(long pos, unsigned long length, const char* source, unsigned long sourceLength);
  // Opens a gap of n bytes (contents undefined) at pos.
  void insert(long pos, unsigned long n);
  void remove(long pos, unsigned long n);

  long GetCursorPos() const { return mCursor; }
  // From the start, the size or the cursor (basic_binstream::cursorref_type);
  // other modes change nothing. A cursor beyond the size is allowed (Write
  // grows the block to reach it, zero-filling the gap); a negative one is not.
  void SetCursorPos(long offset, basic_binstream::cursorref_type mode);
  unsigned long Read(char* target, unsigned long n);
  unsigned long Write(const char* source, unsigned long n);

  void append(const amortizedmemblock& other);
  void append(const std::string& text);
  void append(const ustring& text);
  void append(const char* source, unsigned long n);
  // Grows the size by n bytes without writing them.
  void append(unsigned long n);

  // Frees the storage; factor, fixed flag and cursor stay.
  void clear();
  // Gives capacity, size, storage and cursor to the target (not factor or
  // fixed flag); this block's become 0.
  void TransferTo(amortizedmemblock* target);
  // Shrinks the storage to the size, then hands it to the caller (std::free).
  void ExtractBuffer(unsigned long* size, char** data);

  void WriteToStream(basic_binstream& stream) const;
  void ReadFromStream(basic_binstream& stream);

private:
  unsigned long GrownCapacity(unsigned long count) const;
  void SetCapacity(unsigned long capacity);
  void CheckRange(long pos, unsigned long n) const;

  float mGrowthFactor;
  bool mFixed;
  unsigned long mCapacity = 0;
  unsigned long mSize = 0;
  char* mData = nullptr;
  long mCursor = 0;
};

basic_binstream& operator<<(basic_binstream& stream, const amortizedmemblock& block);
basic_binstream& operator>>(basic_binstream& stream, amortizedmemblock& block);
