#pragma once
// Factories of the crawler's own extractors, for the registry's chain.

#include <memory>

#include "crawler/extractor.h"

std::unique_ptr<BasicExtractor> MakeCalendarExtractor();
std::unique_ptr<BasicExtractor> MakeMailExtractor();
std::unique_ptr<BasicExtractor> MakePDFExtractor();
// Whether the PDF extractor takes the file (a name ending in ".pdf", or the
// PDF type code; never a folder), decided without poppler.
bool IsPDFDocument(const CFileSpec& file);
// The PDF extractor's factory as a module exports it (gleaner loads the
// module, and poppler with it, at its first PDF).
inline constexpr char kPDFModuleName[] = "gleaner-pdf.so";
inline constexpr char kPDFModuleFactoryName[] = "WimbrelNewPDFExtractor";
extern "C" BasicExtractor* WimbrelNewPDFExtractor();
std::unique_ptr<BasicExtractor> MakeRichTextExtractor();
