#include "crawler/extractorslots.h"

// Word documents: the Word reader's extractor plugs in here.
std::unique_ptr<BasicExtractor> MakeWordExtractor()
{
    return nullptr;
}

// Metadata importers: the importer extractor plugs in here.
std::unique_ptr<BasicExtractor> MakeImporterExtractor()
{
    return nullptr;
}
