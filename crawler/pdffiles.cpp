// Which files the PDF extractor takes, decided without poppler, so that a
// program that loads the extractor only at its first PDF (gleaner) answers
// the same before it is loaded.

#include "crawler/builtinextractors.h"
#include "foundation/core/exceptions.h"

namespace {

constexpr unsigned long kTypePDF = MakeClassCode("PDF ");

}  // namespace

bool IsPDFDocument(const CFileSpec& file)
{
    std::string name;
    file.GetFileName8bit(&name);
    const bool pdfName = name.size() >= 4 && (name[name.size() - 4] == '.') &&
                         (name[name.size() - 3] | 0x20) == 'p' && (name[name.size() - 2] | 0x20) == 'd' &&
                         (name[name.size() - 1] | 0x20) == 'f';
    unsigned long typeCode = 0, creator = 0;
    file.GetFileTypeCreator(&typeCode, &creator);
    if (!pdfName && typeCode != kTypePDF)
        return false;
    return !file.IsFolder(false);
}
