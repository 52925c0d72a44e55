#pragma once
// Factories of the crawler's own extractors, for the registry's chain.

#include <memory>

#include "crawler/extractor.h"

std::unique_ptr<BasicExtractor> MakeCalendarExtractor();
std::unique_ptr<BasicExtractor> MakeMailExtractor();
std::unique_ptr<BasicExtractor> MakePDFExtractor();
std::unique_ptr<BasicExtractor> MakeRichTextExtractor();
