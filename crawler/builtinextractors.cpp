/*
 * Supplies extractor factories that hand back null, so a caller must test the pointer before using
 * it.
 */
#include "crawler/builtinextractors.h"

std::unique_ptr<BasicExtractor> MakeCalendarExtractor()
{
    return nullptr;
}

std::unique_ptr<BasicExtractor> MakeMailExtractor()
{
    return nullptr;
}

std::unique_ptr<BasicExtractor> MakePDFExtractor()
{
    return nullptr;
}

std::unique_ptr<BasicExtractor> MakeRichTextExtractor()
{
    return nullptr;
}
