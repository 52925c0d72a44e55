#pragma once
// The document being read: a C stream and its size. The reader never loads a
// document whole; it reads byte runs at file offsets through ReadBytes.
// The stream is not owned.

#include <cstdint>
#include <cstdio>

#include "wordreader/readererror.h"

class DocumentFile {
public:
    DocumentFile(std::FILE* file, int64_t size) : mFile(file), mSize(size) {}

    std::FILE* Stream() const { return mFile; }
    int64_t Size() const { return mSize; }

    // True when offset is not negative and all length bytes were read there.
    bool ReadBytes(void* buffer, uint64_t length, int64_t offset) const;

private:
    std::FILE* mFile;
    int64_t mSize;
};

// The size of a regular file, or -1 (with a message when its status cannot
// be read; silently when it is not a regular file).
int64_t GetFileSize(const char* path, ReaderMessages& messages);
