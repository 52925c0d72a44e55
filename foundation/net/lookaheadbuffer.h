#pragma once
// Bytes a connection has received but not yet handed out: line reads take
// what they need from it and leave the rest for the next read. Portable; each
// platform's connection fills it from its own socket. Not thread-safe: the
// connection's reading thread owns it.

#include <cstring>

class LookAheadBuffer {
public:
    static constexpr unsigned int kSize = 1024;

    unsigned int Count() const { return mCount; }
    void Clear() { mCount = 0; }

    // Where a refill writes at most kSize bytes, and how many it wrote.
    char* Space() { return mBytes; }
    void Filled(unsigned int count) { mCount = count; }

    // Moves up to count buffered bytes to data; returns how many.
    unsigned int Take(char* data, unsigned int count)
    {
        if (count > mCount)
            count = mCount;
        if (count == 0)
            return 0;
        std::memcpy(data, mBytes, count);
        std::memmove(mBytes, mBytes + count, mCount - count);
        mCount -= count;
        return count;
    }

    // Reads up to length bytes, stopping after a line feed; refill() fills
    // the empty buffer from the socket (or throws). True when a whole line,
    // line feed included, fitted; length is set to the bytes given.
    template <class Refill>
    bool ReadLine(char* data, unsigned int& length, Refill refill)
    {
        const unsigned int wanted = length;
        unsigned int taken = 0;
        for (;;) {
            const unsigned int room = wanted - taken;
            if (mCount > 0) {
                if (const void* feed = std::memchr(mBytes, '\n', mCount)) {
                    const unsigned int lineLength = static_cast<unsigned int>(static_cast<const char*>(feed) - mBytes) + 1;
                    const bool complete = lineLength <= room;
                    taken += Take(data + taken, complete ? lineLength : room);
                    length = taken;
                    return complete;
                }
                if (mCount >= room) {
                    taken += Take(data + taken, room);
                    length = taken;
                    return false;
                }
                taken += Take(data + taken, mCount);
            }
            if (taken == wanted) {
                length = taken;
                return false;
            }
            refill();
        }
    }

private:
    char mBytes[kSize];
    unsigned int mCount = 0;
};
