#pragma once
// streambuff: the storage behind a binary stream: bytes with a cursor and an
// end mark. memstreambuff is the memory implementation.

#include "foundation/core/binstream.h"

class streambuff {
public:
  virtual ~streambuff() = default;

  virtual void Create() = 0;
  virtual void Delete() = 0;
  virtual void Clear() = 0;
  virtual long GetCursorPos() const = 0;
  virtual void SetCursorPos(long offset, basic_binstream::cursorref_type mode) = 0;
  virtual bool AtEnd() const = 0;
  virtual unsigned long GetSize() const = 0;
  virtual void AllocateMore(unsigned long n) = 0;
  virtual unsigned long Read(char* target, unsigned long n) = 0;
  virtual unsigned long Write(const char* source, unsigned long n) = 0;
  virtual void CopyFrom(streambuff* source) = 0;

protected:
  streambuff() = default;
  streambuff(const streambuff&) = default;
  streambuff& operator=(const streambuff&) = default;
};
