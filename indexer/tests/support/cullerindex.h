/*
 * Builds a complete index folder in one pass: the constructor creates the folder and opens the
 * engine, Add stores one document at a time, and Finish commits, closes and writes the settings.
 * Finish must come last, because it leaves no engine for a further Add.
 */
#pragma once
// An index as culler keeps it, written straight through the engine (for tests,
// fuzz targets and benchmarks): documents with their content and title words
// and their records, then the Config file.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/wimbrel.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"
#include "indexer/docdata.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/searchrequest.h"

// Owns the engine through a raw pointer; null means it has already been closed and deleted.
class CullerIndexWriter {
public:
    explicit CullerIndexWriter(const std::string& folder) : mFolder(folder), mEngine(Wimbrel::New())
    {
        std::filesystem::create_directories(folder);
        unsigned major = kCurrentDocDataMajor, minor = kCurrentDocDataMinor;
        // The engine gets pointers to mFormat, which outlives it: Close runs in the destructor's
        // body, before members are destroyed.
        mEngine->Open(MakeClassCode("Wbrl"), MakeClassCode("Indx"), major, minor, folder.c_str(), kIndexBaseName,
                      true, kSearchFieldCount, -1, &mFormat, &mFormat, false);
    }
    // After Finish the pointer is null and nothing is left to do. Without Finish the engine is
    // closed here, but no Config file is written.
    ~CullerIndexWriter()
    {
        if (mEngine)
            Close();
    }
    // A copy would share the engine pointer and delete it a second time.
    CullerIndexWriter(const CullerIndexWriter&) = delete;
    CullerIndexWriter& operator=(const CullerIndexWriter&) = delete;

    // Returns the document's ID.
    int Add(const std::string& content, const std::string& title, const DocDataFields& record)
    {
        // One entry per search field; those other than content and title stay empty with length 0.
        std::vector<ustring> fields(kSearchFieldCount);
        CUTFConverter::ConvertUTF8toUTF16(content, fields[kContentField]);
        CUTFConverter::ConvertUTF8toUTF16(title, fields[kTitleField]);
        std::vector<const unsigned short*> texts;
        std::vector<int> lengths;
        // Iterates by reference because the pointers must lead into the strings in fields, which
        // stay unchanged until AddDoc returns.
        for (const ustring& field : fields) {
            texts.push_back(field.c_str());
            lengths.push_back(static_cast<int>(field.size()));
        }
        const int id = mEngine->AddDoc(texts.data(), lengths.data());
        DocData data;
        mFormat.AllocDocData(record, data);
        mEngine->SetDocData(id, data.Data(), data.Size());
        return id;
    }

    // Commits and closes the index, then writes its Config file.
    void Finish(const IndexConfig& config)
    {
        mEngine->Commit(nullptr);
        Close();
        IndexConfigFile(CFileSpec(mFolder, false)).Write(config, {}, false);
    }

    // A Config file naming one enabled location.
    static IndexConfig WithLocation(const std::string& path, const std::string& name)
    {
        IndexConfig config;
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(path, location.mPath);
        CUTFConverter::ConvertUTF8toUTF16(name, location.mName);
        config.mSettings.mLocations.push_back(location);
        return config;
    }

private:
    // Indexes into the arrays handed to AddDoc; both must stay below kSearchFieldCount.
    static constexpr int kContentField = 0;
    static constexpr int kTitleField = 6;

    void Close()
    {
        mEngine->Close();
        delete mEngine;
        mEngine = nullptr;
    }

    std::string mFolder;
    DocDataFormat mFormat;
    Wimbrel* mEngine;
};
