// File names and URLs from arbitrary bytes: the file-name coding between
// system bytes and UTF-16, percent-encoding, and file paths (CFileSpec) read
// from a binary stream.
//
// Checks that every byte string survives decoding and encoding, that the
// encoded length agrees with the encoding, that percent-decoding undoes
// percent-encoding of text without "%", and that a CFileSpec read from a
// stream writes and reads back to the same path.

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/core/membinstream.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/pathcoding.h"

namespace {

void CheckNameCoding(const std::string& bytes, const ustring& units) {
  const ustring decoded = DecodePathUTF8(bytes);
  FUZZ_CHECK(EncodePathUTF8(decoded) == bytes);
  FUZZ_CHECK(EncodedPathLength(decoded, 0, decoded.size()) == bytes.size());

  const std::string encoded = EncodePathUTF8(units);
  FUZZ_CHECK(EncodedPathLength(units, 0, units.size()) == encoded.size());
  FUZZ_CHECK(EncodePathUTF8(DecodePathUTF8(encoded)) == encoded);
}

void CheckPercentCoding(const std::string& bytes) {
  std::string decoded = bytes;
  CFileSpec::PercentDecodeURL(decoded);
  FUZZ_CHECK(decoded.size() <= bytes.size());
  if (bytes.find('%') != std::string::npos) return;
  std::string url = bytes;
  CFileSpec::PercentEncodeURL(url);
  CFileSpec::PercentDecodeURL(url);
  FUZZ_CHECK(url == bytes);
}

void CheckSpecStream(const ustring& units) {
  if (units.find(static_cast<unsigned short>(0)) != ustring::npos) return;
  membinstream in;
  in << units;
  in.SetCursorPos(0, basic_binstream::kFromStart);
  CFileSpec spec;
  in >> spec;
  membinstream out;
  out << spec;
  out.SetCursorPos(0, basic_binstream::kFromStart);
  CFileSpec again;
  out >> again;
  FUZZ_CHECK(again.FullPath() == spec.FullPath());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ustring units(size / 2, 0);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  CheckNameCoding(bytes, units);
  CheckPercentCoding(bytes);
  CheckSpecStream(units);
  return 0;
}
