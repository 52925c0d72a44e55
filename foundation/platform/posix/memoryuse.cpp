#include "foundation/platform/memoryuse.h"

#include <malloc.h>

void ReturnLargeBlocksWhenFreed()
{
    // A fixed threshold also stops glibc from raising it after each large
    // free, which would keep later blocks of that size in its pools.
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}
