// The readers the Windows crawler leaves out: PDF (its library is not built
// for Windows) and the metadata importers (native plug-ins of the other
// platforms). A null extractor keeps its slot out of the chain, so such
// files keep their name, dates and type.

#include "crawler/builtinextractors.h"
#include "crawler/extractorslots.h"

std::unique_ptr<BasicExtractor> MakePDFExtractor() { return nullptr; }

std::unique_ptr<BasicExtractor> MakeImporterExtractor() { return nullptr; }
