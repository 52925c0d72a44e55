#pragma once
// /dev/full opened for writing (its writes fail for lack of room). A write
// open takes the file's lock, which for a device is one for the whole
// machine: another test process that writes to it (the other such tests, the
// same tests of another tree) may hold it a moment, so a refused lock is
// tried again for a while.

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/core/exceptions.h"

template <class Open>
void OpenDevFull(Open&& open)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        try {
            open();
            return;
        } catch (const ContextualException& e) {
            if (e.mErr != EWOULDBLOCK || std::chrono::steady_clock::now() >= end)
                throw;
        } catch (const HierarchicalException& e) {
            if (!e.FindLevel(kClassFile, 0, 0, EWOULDBLOCK, nullptr) || std::chrono::steady_clock::now() >= end)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
