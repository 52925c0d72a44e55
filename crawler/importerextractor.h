#pragma once
// MDImporterExtractor ("MDI"): the extractor that lets metadata importer
// plug-ins (metadataimporters.h) supply the text and metadata of files the
// crawler's own extractors do not read.
//
// A file's content type comes from its name extension (and its type code,
// which is none on this platform), else from its MIME type (shared-mime-info:
// by name, then by content for a name without an extension); the importer registered for the type, or for
// the nearest type it conforms to, runs
// inside the crawler when it may (Importer::Load), else in the importer helper
// (sifter, in the folder of the crawler program) over the pipe protocol. The
// helper is started for the first file that needs it and serves later files;
// an exchange that breaks (helper ended or crashed, bad reply length) or that
// takes longer than the time limit kills the helper, the file gets no
// metadata and the next file starts a new helper. A reply of 0 or one that is
// not a property list gives that file no metadata and keeps the helper.
//
// Owns its importer registry and its helper. Crawler thread only, except
// ProcessAbortHandler (termination path, only sends a signal).

#include <chrono>
#include <memory>
#include <string>

#include "crawler/extractor.h"
#include "crawler/metadataimporters.h"
#include "importerhelper/helperprocess.h"

class MDImporterExtractor : public BasicExtractor {
public:
    // Program name of the helper, looked for beside the crawler program.
    static constexpr const char* kHelperName = "sifter";
    // Longest wait for a helper's answer to one file.
    static constexpr std::chrono::milliseconds kHelperTimeLimit{60000};
    // Files from this size on that the crawler's plain-text reader takes are
    // left to it.
    static constexpr long long kOwnReaderBytes = 16ll << 20;

    // With the registry of the installed importers.
    MDImporterExtractor();
    explicit MDImporterExtractor(std::unique_ptr<ImporterManager> importers);
    ~MDImporterExtractor() override;

    // The crawler program's path (by default the running program's): the
    // helper is the program kHelperName in the same folder.
    void SetCrawlerPath(const std::string& bundlePath) override;
    void ProcessAbortHandler() override;
    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override;
    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people, ustring& keywords,
                        ustring& otherMetadata, long& date, ustring& displayName) override;

    // The importer, content type and item type for a file; false when no
    // importer serves it.
    bool GetImporterAndCreateUTIForFile(const CFileSpec& file, Importer*& importer, std::string& contentType,
                                        int& itemType);
    // The content type named by the file's extension; empty when none.
    std::string CreateUTIForExtension(const CFileSpec& file) const;
    // The MIME type of a file (not a folder) by name, else by content (also
    // when the extension is one no type and none of the crawler's own readers
    // claims); empty when neither tells.
    static std::string CreateMimeTypeForFile(const CFileSpec& file);
    // The content type of a type code: none on this platform.
    static std::string CreateUTIForOSType(unsigned long typeCode);

    void SetHelperTimeLimit(std::chrono::milliseconds limit) { mHelperTimeLimit = limit; }
    // The running helper's process, or -1.
    pid_t HelperPid() const { return mHelper ? mHelper->Pid() : -1; }
    const ImporterManager& Importers() const { return *mImporters; }

private:
    bool StartHelper();
    bool UseHelper(const std::string& path, const std::string& contentType, bool useCreationDate, ustring& content,
                   ustring& title, ustring& people, ustring& keywords, ustring& otherMetadata, long& date,
                   ustring& displayName);

    std::unique_ptr<ImporterManager> mImporters;
    std::string mCrawlerPath;
    std::unique_ptr<ImporterHelperProcess> mHelper;
    std::chrono::milliseconds mHelperTimeLimit = kHelperTimeLimit;
};
