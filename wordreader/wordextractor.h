#pragma once
// The Word document extractor's reading side: which files it takes, and for
// one file its text (as UTF-16 content) and summary fields.
//
// The text goes through a private temporary file ("Thresher.XXXXXX", mode
// 0600, in the private runtime folder) whose name is removed as soon as it is
// open, so no document's text stays behind, however the process ends; the
// text written for a document is all that is read back for it. One
// extractor serves one thread.
//
// Errors: a refused document (not Word, encrypted, too old...) gives false
// with its message in the extraction; a file the reader cannot read past
// throws WordReaderError, for that file only.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/platform/filespec.h"
#include "wordreader/readererror.h"
#include "wordreader/readeroptions.h"

// The item type of word-processing documents.
inline constexpr int kItemTypeWordDocument = 2;

struct WordSummary {
    std::optional<std::string> title;
    std::optional<std::string> subject;
    std::optional<std::string> author;
    std::optional<std::string> lastSaveDate;
    std::optional<std::string> modifiedDate;
    std::optional<std::string> creationDate;
    std::optional<std::string> company;
    std::optional<std::string> language;
};

struct WordExtraction {
    ustring content;
    WordSummary summary;  // UTF-8 texts
    std::vector<std::string> messages;
};

// Reads the document at path and writes its text into output from its start.
// True with the summary filled when the document was read. A reading that
// passes the deadline throws WordReaderError.
bool ProcessFile(const std::string& path, std::FILE* output, const ReaderOptions& options,
                 ReaderMessages& messages, WordSummary& summary,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

class WordExtractor {
public:
    // The arguments the options are read from on the first extraction.
    explicit WordExtractor(std::vector<std::string> arguments = ExtractorArguments());
    ~WordExtractor();
    WordExtractor(const WordExtractor&) = delete;
    WordExtractor& operator=(const WordExtractor&) = delete;

    // Accepts names ending in ".doc" (A-Z in any case, at least one character
    // before) and the Word type codes; refuses folders.
    static bool CanExtractContent(const CFileSpec& spec, int* itemType);

    // False when the document is refused or its text is not valid UTF-8
    // (the content is then empty). Throws WordReaderError when the reading
    // passes the deadline.
    bool ExtractContent(const CFileSpec& spec, WordExtraction& out,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    const ReaderOptions& Options() const { return mOptions; }
    // The open temporary file's descriptor; -1 before the first extraction.
    int TemporaryDescriptor() const { return mOutput ? fileno(mOutput) : -1; }

private:
    void Prepare();

    std::vector<std::string> mArguments;
    bool mPrepared = false;
    ReaderOptions mOptions;
    std::FILE* mOutput = nullptr;
};
