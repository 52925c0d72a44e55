// The console's administration of its index and server: adding a folder,
// sharing, updating, and the indexing progress printed while it idles.
#include <cstdio>

#include "teller/teller.h"

// The client library's index and server administration is not in this build yet.
void Teller::TakeCommandResult() {}
void Teller::PrintProgress() {}
void Teller::UpdateIndex() { std::printf("Error: updating an index is not available in this build\n"); }
void Teller::AddFolder() { std::printf("Error: adding a folder is not available in this build\n"); }
void Teller::ConfigureSharing() { std::printf("Error: configuring sharing is not available in this build\n"); }
