#pragma once
// How a server process (the starter, the index server) hands memory back.
// Short-lived large blocks (a bzip2 decompressor of several MB per message,
// body pieces) are each given back to the system when freed, so that a burst
// of hostile messages leaves nothing behind in the allocator's per-thread
// pools.

// Large blocks: kLargeBlockBytes and more.
inline constexpr int kLargeBlockBytes = 128 * 1024;

// Called once at start, before any other thread exists.
void ReturnLargeBlocksWhenFreed();
