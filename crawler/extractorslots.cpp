#include "crawler/extractorslots.h"

#include "crawler/importerextractor.h"
#include "crawler/thresherextractor.h"

// Word documents: the Word reader's extractor plugs in here.
std::unique_ptr<BasicExtractor> MakeWordExtractor()
{
    return std::make_unique<ThresherExtractor>();
}

// Metadata importers: in the chain when at least one importer is installed.
std::unique_ptr<BasicExtractor> MakeImporterExtractor()
{
    auto importers = std::make_unique<ImporterManager>(true);
    if (importers->Registrations().empty())
        return nullptr;
    return std::make_unique<MDImporterExtractor>(std::move(importers));
}
