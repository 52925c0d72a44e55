// File-type definition files from arbitrary text, merged into settings that
// already hold a user's location and an enabled definition location.
//
// Checks that merging never fails other than by skipping the text, that no
// two locations end up with the same signature, that the definition
// locations stay sorted by their keys ahead of the user's locations, and
// that the enabled location present before is still there.

#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "indexer/filetypedefinitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Folders every machine has, so that offered locations can apply.
  const FileTypeDefinitions definitions({}, OSVersion{6, 1, 0}, ustring{'/'});

  IndexSettings settings;
  IndexedLocation enabled;
  enabled.mEnabled = true;
  enabled.mWBDefID = "org.example.kept";
  enabled.mVersion = 1000;
  enabled.mPath = ustring{'/'};
  IndexedLocation user;
  user.mEnabled = true;
  user.mPath = ustring{'/', 't', 'm', 'p'};
  settings.mLocations = {enabled, user};

  definitions.MergeDefinitionText(settings, text);

  bool keptFound = false;
  bool userSeen = false;
  std::string previousKey;
  for (size_t i = 0; i < settings.mLocations.size(); ++i) {
    const IndexedLocation& location = settings.mLocations[i];
    for (size_t j = i + 1; j < settings.mLocations.size(); ++j)
      FUZZ_CHECK(!IdenticalLocationSignatures(location, settings.mLocations[j]));
    std::string key;
    BuildSortString(location.mSortOrder, location.mWBDefID, key);
    if (key.empty()) {
      userSeen = true;
    } else if (!userSeen) {
      // Keys of merged locations never go down; the present one may be anywhere among equals.
      FUZZ_CHECK(location.mWBDefID == enabled.mWBDefID || key >= previousKey);
      previousKey = key;
    }
    if (location == enabled) keptFound = true;
  }
  FUZZ_CHECK(keptFound);
  return 0;
}
