#pragma once
// Helpers of collection administration (collectionadmin.cpp) that the C API
// builds on.

#include <cstdint>

#include "client/wimbrelsearch.h"

// Merges one index's progress into the synthetic progress of all indexes:
// disk full (1) wins, two different update phases give 204, counts and sizes
// add up, the longest time remaining, the earliest non-zero last-update date.
// busyCount (may be null) counts the indexes in an update phase.
void MergeIndexingProgress(WBIndexingProgress& merged, const WBIndexingProgress& index, int32_t* busyCount);
