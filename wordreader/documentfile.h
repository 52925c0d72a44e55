#pragma once
// The document being read: a C stream and its size. The reader never loads a
// document whole; it reads byte runs at file offsets through ReadBytes.
// The stream is not owned. Reading may be given a deadline: a read after it
// throws WordReaderError, which ends the document.

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "wordreader/readererror.h"

class DocumentFile {
public:
    DocumentFile(std::FILE* file, int64_t size) : mFile(file), mSize(size) {}

    std::FILE* Stream() const { return mFile; }
    int64_t Size() const { return mSize; }

    using Clock = std::chrono::steady_clock;

    // True when offset is not negative and all length bytes were read there.
    // Throws WordReaderError once the deadline has passed.
    bool ReadBytes(void* buffer, uint64_t length, int64_t offset) const;

    void SetDeadline(Clock::time_point deadline) { mDeadline = deadline; }

private:
    std::FILE* mFile;
    int64_t mSize;
    Clock::time_point mDeadline = Clock::time_point::max();
};

// The message of a document given up at its deadline.
inline constexpr const char* kDeadlinePassed = "The document could not be read in the time allowed";

// The size of a regular file, or -1 (with a message when its status cannot
// be read; silently when it is not a regular file).
int64_t GetFileSize(const char* path, ReaderMessages& messages);
// fopen of a UTF-8 path (on Windows through its UTF-16 form); for reading,
// of a regular file only (a pipe in its place is not waited on).
std::FILE* OpenDocumentFile(const char* path, const char* mode);
// How documents are opened for reading instead (null: as above); a program
// that reads files others may change sets one that checks what it opens.
using DocumentOpener = std::FILE* (*)(const char* path);
void SetDocumentOpener(DocumentOpener opener);
