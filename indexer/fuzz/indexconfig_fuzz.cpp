// The index's Config file from arbitrary text.
//
// Checks that reading never fails other than by refusing the text, and that
// what is read writes to a text that reads back to the same state: writing
// what was read a second time gives the very same text.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/fuzz/fuzzcheck.h"
#include "indexer/indexconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  IndexConfig config;
  std::vector<ResumeItem> resumed;
  if (!ReadConfigText(text, config, resumed)) return 0;

  const std::string written = ConfigText(config, resumed, true, 1234);
  IndexConfig reread;
  std::vector<ResumeItem> reresumed;
  FUZZ_CHECK(ReadConfigText(written, reread, reresumed));
  FUZZ_CHECK(ConfigText(reread, reresumed, true, 1234) == written);
  return 0;
}
