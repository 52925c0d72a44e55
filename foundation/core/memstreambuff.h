#pragma once
// memstreambuff: a memory stream buffer with a cursor and an end mark (the
// number of valid bytes) that grows in whole steps (128 bytes by default).
// Invariant: cursor <= end <= capacity.
//
// Storage is allocated with std::malloc: SetBuffer adopts a malloc'ed block
// and frees it later. Bytes between an old end and a cursor moved past it are
// zeroed, so no stale memory becomes data.
//
// Errors: a bad cursor move, an end past the capacity, or a nested length
// larger than the bytes held raise std::out_of_range and change nothing;
// allocation failures raise std::bad_alloc. Not locked: one thread at a time.

#include "foundation/core/streambuff.h"

class memstreambuff : public streambuff {
public:
  static constexpr unsigned long kDefaultStep = 128;

  memstreambuff();
  // Storage of `step` bytes; capacity and step both equal the argument
  // (a step of 0 means the default).
  explicit memstreambuff(unsigned long step);
  memstreambuff(unsigned long size, unsigned long step);
  memstreambuff(const memstreambuff& other);
  memstreambuff(memstreambuff&& other) noexcept;
  memstreambuff& operator=(memstreambuff other) noexcept;
  ~memstreambuff() override;

  void swap(memstreambuff& other) noexcept;

  void Create() override {}
  void Delete() override;
  void Clear() override;
  long GetCursorPos() const override { return static_cast<long>(mCursor); }
  // Mode 0: 0 <= offset <= end. Mode 1: -end <= offset <= 0. Mode 2: the new
  // cursor within 0..capacity (the end follows it). Other modes: no change.
  void SetCursorPos(long offset, basic_binstream::cursorref_type mode) override;
  bool AtEnd() const override { return mCursor == mEnd; }
  unsigned long GetSize() const override { return mEnd; }
  void AllocateMore(unsigned long n) override;
  unsigned long Read(char* target, unsigned long n) override;
  unsigned long Write(const char* source, unsigned long n) override;
  // Copies the whole contents of any stream buffer; this cursor goes to 0 and
  // the source's cursor is left where it was.
  void CopyFrom(streambuff* source) override;

  // Nested buffers: an 8-byte length in host order, then the valid bytes.
  unsigned long Read(memstreambuff* other);
  unsigned long Write(const memstreambuff& other);

  // Capacity of at least `size` (never below the end), through the step
  // rule; sets the step (the default when 0).
  void Allocate(unsigned long size, unsigned long step);
  // Adopts malloc'ed storage of n bytes, all valid; cursor 0.
  void SetBuffer(char* storage, unsigned long n);
  char* GetBuffer() { return mBuffer; }
  const char* GetBuffer() const { return mBuffer; }
  // Marks n bytes valid (after writing through GetBuffer); n <= capacity.
  void SetBufferEnd(unsigned long n);
  unsigned long GetBufferAlocSize() const { return mCapacity; }
  unsigned long GetStep() const { return mStep; }

private:
  void Grow(unsigned long d);
  void Shrink(unsigned long d);
  void Resize(unsigned long capacity);

  char* mBuffer = nullptr;
  unsigned long mCursor = 0;
  unsigned long mEnd = 0;
  unsigned long mCapacity = 0;
  unsigned long mStep = kDefaultStep;
};
