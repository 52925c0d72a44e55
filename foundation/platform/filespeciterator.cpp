/*
 * Owns one platform enumerator from construction until destruction.
 */
#include "foundation/platform/filespeciterator.h"

CFileSpecIterator::CFileSpecIterator(const CFileSpec& folder) : mImp(NewFileSpecIteratorImp(folder)) {}

CFileSpecIterator::~CFileSpecIterator() { delete mImp; }
