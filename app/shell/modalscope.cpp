/*
 * Counts nested modal scopes and signals through one shared tracker when the outermost closes.
 */
#include "app/shell/modalscope.h"

ModalTracker& ModalTracker::Instance()
{
    static ModalTracker tracker;
    return tracker;
}

ModalScope::~ModalScope()
{
    ModalTracker& tracker = ModalTracker::Instance();
    if (--tracker.mDepth == 0)
        emit tracker.ended();
}
