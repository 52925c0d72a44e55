/*
 * Lets the typed operators of basic_binstream work on memory. The base turns values into bytes and
 * calls the virtual functions, which are forwarded here to mBuffer; the stream itself keeps no
 * position or size, so only the byte order lives outside the buffer.
 */
#pragma once
// membinstream: a basic_binstream over a memstreambuff it owns. The byte
// order is set at creation. Not locked: one thread at a time.

#include "foundation/core/binstream.h"
#include "foundation/core/memstreambuff.h"

class membinstream : public basic_binstream {
public:
  explicit membinstream(int32_t byteOrder = kNativeOrder,
                        unsigned long step = memstreambuff::kDefaultStep);
  // The base makes copying protected; these public operations carry the byte order and the buffer
  // together.
  membinstream(const membinstream&) = default;
  membinstream& operator=(const membinstream&) = default;
  membinstream(membinstream&&) = default;
  membinstream& operator=(membinstream&&) = default;

  long GetCursorPos() override { return mBuffer.GetCursorPos(); }
  void SetCursorPos(long offset, cursorref_type mode) override { mBuffer.SetCursorPos(offset, mode); }
  bool AtEnd() override { return mBuffer.AtEnd(); }
  void AllocateMore(unsigned long n) override { mBuffer.AllocateMore(n); }
  unsigned long Read(char* target, unsigned long n) override { return mBuffer.Read(target, n); }
  unsigned long Write(const char* source, unsigned long n) override { return mBuffer.Write(source, n); }
  void Create() override { mBuffer.Create(); }
  void Delete() { mBuffer.Delete(); }
  void Clear() { mBuffer.Clear(); }

  // Moving the cursor through this reference also moves it for the stream's operators.
  memstreambuff& GetStreamBuffer() { return mBuffer; }
  const memstreambuff& GetStreamBuffer() const { return mBuffer; }
  // The valid bytes.
  const char* GetBuffer() const { return mBuffer.GetBuffer(); }
  unsigned long GetSize() const { return mBuffer.GetSize(); }

private:
  memstreambuff mBuffer;
};
