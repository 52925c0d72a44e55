#pragma once
// The process entry of the indexer program: the indexer thread runs
// Indexer::Run while the main thread only waits for requests to end
// (endrequests.h) and for the indexer thread's end.

#include <cstdint>

int CullerMain(int argc, char** argv);

// Memory for all client requests being received at once (bodies, bzip2
// decompressors of about 4 MB each, parsed trees): a burst of hostile
// messages waits for its turn or is refused rather than take more.
inline constexpr uint64_t kCullerReceiveBudget = 64ull * 1024 * 1024;
