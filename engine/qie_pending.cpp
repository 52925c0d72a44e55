// Operations that are not built yet: each fails with kErrNotImplemented.
// Move an operation into its own source file when it is built.

#include "engine/qie.h"

// The lambda has to name its result type: with no return statement in the body it would be deduced
// as void, which cannot supply this method's int. This relies on NotImplemented never returning,
// because running off the end of a value-returning lambda is undefined behaviour.
int CQIE::AddDoc(const unsigned short*, int)
{
    return Locked(kWhenAddDoc, [&]() -> int { NotImplemented(kWhenAddDoc); });
}

int CQIE::AddDoc(const unsigned short**, int*)
{
    return Locked(kWhenAddDoc, [&]() -> int { NotImplemented(kWhenAddDoc); });
}

void CQIE::RemoveDoc(int)
{
    Locked(kWhenRemoveDoc, [&] { NotImplemented(kWhenRemoveDoc); });
}

void CQIE::RemoveDocs(const std::vector<int>&)
{
    Locked(kWhenRemoveDoc, [&] { NotImplemented(kWhenRemoveDoc); });
}

// Shares kWhenRemoveDoc with the two methods above, so the When number alone does not tell which
// removal was called.
void CQIE::RemoveAllDocsExcept(std::vector<int>&)
{
    Locked(kWhenRemoveDoc, [&] { NotImplemented(kWhenRemoveDoc); });
}

void CQIE::SetDocData(int, const void*, int)
{
    Locked(kWhenSetDocData, [&] { NotImplemented(kWhenSetDocData); });
}

int CQIE::GetDocDataSize(int)
{
    return Locked(kWhenGetDocDataSize, [&]() -> int { NotImplemented(kWhenGetDocDataSize); });
}

void CQIE::GetDocData(int, void*, int)
{
    Locked(kWhenGetDocData, [&] { NotImplemented(kWhenGetDocData); });
}

bool CQIE::SearchDocData(int&, void*, int, bool)
{
    return Locked(kWhenSearchDocData, [&]() -> bool { NotImplemented(kWhenSearchDocData); });
}

bool CQIE::SearchDocData(std::vector<int>&, void*, int, bool)
{
    return Locked(kWhenSearchDocData, [&]() -> bool { NotImplemented(kWhenSearchDocData); });
}

// Until the document-data store is built the sorted list is left as loaded.
void CQIE::SortDocDataIfNeeded() {}

// Gives a real figure instead of failing. Each mTempBuffer entry adds 6 to mTempDataSize: 1000 and
// 10 entries give 1060. Both operands are widened first, so the product is not cut to 32 bits.
long long CQIE::GetDataSizeToCommit()
{
    return Locked(kWhenCommit, [&] {
        return static_cast<long long>(mTempDataSize) + 6LL * static_cast<long long>(mTempBuffer.size());
    });
}

void CQIE::Commit(WimbrelProgress*)
{
    Locked(kWhenCommit, [&] { NotImplemented(kWhenCommit); });
}

bool CQIE::StartPartialCommit(WimbrelProgress*)
{
    return Locked(kWhenCommit, [&]() -> bool { NotImplemented(kWhenCommit); });
}

// Does not enter Locked itself; the overload it forwards to does that.
bool CQIE::PartialCommit(unsigned byteBudget, float* doneFraction)
{
    return PartialCommit(byteBudget, doneFraction, nullptr);
}

bool CQIE::PartialCommit(unsigned, float*, WimbrelProgress*)
{
    return Locked(kWhenCommit, [&]() -> bool { NotImplemented(kWhenCommit); });
}

// Succeeds whether or not a partial commit is running, since it just clears the flag under the
// lock.
void CQIE::StopPartialCommit()
{
    Locked(kWhenCommit, [&] { mPartialCommitRunning = false; });
}

bool CQIE::Search(const std::vector<SearchWord>&, float*, bool, bool, WimbrelProgress*, std::vector<RankedDoc>&)
{
    return Locked(kWhenSearch, [&]() -> bool { NotImplemented(kWhenSearch); });
}

bool CQIE::Search(std::vector<Query>&, bool, WimbrelProgress*, std::vector<RankedDoc>&)
{
    return Locked(kWhenSearch, [&]() -> bool { NotImplemented(kWhenSearch); });
}
