#pragma once
// Helpers for the engine's tests: a scratch folder per test, raw file access
// that bypasses the engine, and checks of exception levels.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

std::vector<unsigned char> ReadRaw(const std::string& path);
void WriteRaw(const std::string& path, const std::vector<unsigned char>& bytes);
void WriteRawAt(const std::string& path, long long offset, const void* data, size_t count);
long long RawLength(const std::string& path);
// Flips the bits of mask in the byte at offset.
void FlipRawBits(const std::string& path, long long offset, unsigned char mask);
bool RawExists(const std::string& path);
void RemoveRaw(const std::string& path);
std::vector<std::string> ListFolder(const std::string& path);
// The bytes this process has read through read(2) and its kin so far (rchar
// of /proc/self/io).
long long BytesReadByProcess();

uint32_t BigEndian32(const unsigned char* p);
uint32_t LittleEndian32(const unsigned char* p);

// Runs fn and returns the HierarchicalException it threw; fails the test
// when it threw nothing.
HierarchicalException CatchLevels(const std::function<void()>& fn);
// The level with the given class code nearest the failure, or null.
const HierarchicalException::Level* FirstLevel(const HierarchicalException& e, unsigned long classCode);
