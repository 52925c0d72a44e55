#include "crawler/extractorslots.h"

#include "crawler/thresherextractor.h"

// Word documents: the Word reader's extractor plugs in here.
std::unique_ptr<BasicExtractor> MakeWordExtractor()
{
    return std::make_unique<ThresherExtractor>();
}
