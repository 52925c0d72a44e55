#pragma once
// basic_binstream: an abstract byte stream with a cursor on which scalars,
// strings and nested streams are written and read in a fixed byte order.
//
// Wire forms (every length is a 32-bit unsigned number in the stream's order):
//   signed/unsigned char, bool   1 byte (bool written 0 or 1, any non-zero reads true)
//   short, int, long long        2, 4, 8 bytes (and their unsigned forms)
//   float, double                the IEEE bit pattern, ordered as a 4/8-byte integer
//   long double                  stored as a double
//   std::string                  length in bytes, then the bytes
//   UTF-16 string                length in units, then the units, 2 bytes each
//   basic_binstream              its size, then its bytes from its start
//
// Errors: input never trusts an announced length. A length larger than the
// bytes left in the stream, or a value cut short, raises std::out_of_range
// before anything is allocated; the target keeps its old value. Output of
// more than 4 GiB - 1 bytes (or units) in one length raises std::length_error.
// A stream belongs to one thread at a time.

#include "foundation/core/ustring.h"

#include <cstdint>
#include <string>

class basic_binstream {
public:
  // Origin of a cursor move; shared by buffers, streams and files.
  enum cursorref_type : int32_t { kFromStart = 0, kFromEnd = 1, kFromCurrent = 2 };

  // Byte-order mode. Modes 0 and 2 keep the host's order; any other mode
  // reverses every multi-byte value. On the little-endian hosts we run on,
  // kLittleEndian (2) is little-endian and kBigEndian (1) big-endian data.
  enum byteorder_type : int32_t { kNativeOrder = 0, kBigEndian = 1, kLittleEndian = 2 };

  explicit basic_binstream(int32_t byteOrder = kNativeOrder) : mByteOrder(byteOrder) {}
  virtual ~basic_binstream() = default;

  virtual long GetCursorPos() = 0;
  virtual void SetCursorPos(long offset, cursorref_type mode) = 0;
  virtual bool AtEnd() = 0;
  virtual void AllocateMore(unsigned long n) = 0;
  virtual unsigned long Read(char* target, unsigned long n) = 0;
  virtual unsigned long Write(const char* source, unsigned long n) = 0;
  virtual void Create() = 0;

  int32_t GetByteOrder() const { return mByteOrder; }
  void SetByteOrder(int32_t byteOrder) { mByteOrder = byteOrder; }
  bool IsSwapped() const { return mByteOrder != kNativeOrder && mByteOrder != kLittleEndian; }

  basic_binstream& operator<<(signed char v);
  basic_binstream& operator<<(unsigned char v);
  basic_binstream& operator<<(bool v);
  basic_binstream& operator<<(short v);
  basic_binstream& operator<<(unsigned short v);
  basic_binstream& operator<<(int v);
  basic_binstream& operator<<(unsigned int v);
  basic_binstream& operator<<(long long v);
  basic_binstream& operator<<(unsigned long long v);
  basic_binstream& operator<<(float v);
  basic_binstream& operator<<(double v);
  basic_binstream& operator<<(long double v);
  basic_binstream& operator<<(const std::string& v);
  basic_binstream& operator<<(const ustring& v);
  basic_binstream& operator<<(basic_binstream& other);
  // A plain char would be promoted to int and a literal would become a bool:
  // write (signed/unsigned) char or std::string explicitly.
  basic_binstream& operator<<(char) = delete;
  basic_binstream& operator<<(const char*) = delete;

  basic_binstream& operator>>(signed char& v);
  basic_binstream& operator>>(unsigned char& v);
  basic_binstream& operator>>(bool& v);
  basic_binstream& operator>>(short& v);
  basic_binstream& operator>>(unsigned short& v);
  basic_binstream& operator>>(int& v);
  basic_binstream& operator>>(unsigned int& v);
  basic_binstream& operator>>(long long& v);
  basic_binstream& operator>>(unsigned long long& v);
  basic_binstream& operator>>(float& v);
  basic_binstream& operator>>(double& v);
  basic_binstream& operator>>(long double& v);
  basic_binstream& operator>>(std::string& v);
  basic_binstream& operator>>(ustring& v);
  // The other stream is overwritten from its start and left at its start;
  // bytes it held beyond the nested length stay. Use a fresh or cleared one.
  basic_binstream& operator>>(basic_binstream& other);
  basic_binstream& operator>>(char&) = delete;

  // Arrays in the stream's byte order, each in one Write / one Read.
  void WriteInt16(const unsigned short* values, unsigned long count);
  void WriteInt32(const unsigned int* values, unsigned long count);
  void WriteInt64(const unsigned long long* values, unsigned long count);
  void ReadInt16(unsigned short* values, unsigned long count);
  void ReadInt32(unsigned int* values, unsigned long count);
  void ReadInt64(unsigned long long* values, unsigned long count);

  // Bytes between the cursor and the end, found by moving the cursor to the
  // end and back.
  unsigned long BytesLeft();

  // Reads exactly n bytes or raises std::out_of_range.
  void ReadExactly(char* target, unsigned long n);
  // Reads a 32-bit length whose items of itemSize bytes must all be left in
  // the stream; raises std::out_of_range otherwise.
  uint32_t ReadLength(unsigned long itemSize);
  // Writes a 32-bit length; raises std::length_error above 4 GiB - 1.
  void WriteLength(unsigned long long length);

protected:
  basic_binstream(const basic_binstream&) = default;
  basic_binstream& operator=(const basic_binstream&) = default;

private:
  template <typename T> void WriteScalar(T v);
  template <typename T> T ReadScalar();
  template <typename T> void WriteArray(const T* values, unsigned long count);
  template <typename T> void ReadArray(T* values, unsigned long count);

  int32_t mByteOrder;
};
