#pragma once
// The two chain slots filled from other libraries: the Word reader's
// extractor ("thresher") and the metadata-importer extractor ("MDI").
// Each factory gives a new extractor, or null while that extractor does not
// exist; the registry then leaves its slot out of the chain. Replace the
// body of a factory to plug an extractor in (the Word reader's in
// extractorslots.cpp, the importers' in importerextractor.cpp).

#include <memory>

#include "crawler/extractor.h"

std::unique_ptr<BasicExtractor> MakeWordExtractor();
std::unique_ptr<BasicExtractor> MakeImporterExtractor();
