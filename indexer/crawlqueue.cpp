/*
 * Holds sessions and update markers in one deque whose order is the order of work. The methods
 * that prune it leave the front entry alone, because that may be the session now running. Sessions
 * are matched by location signature, and markers are told apart by their kind. Two free functions
 * turn file sizes and dates into bounded numbers.
 */
#include "indexer/crawlqueue.h"

#include <algorithm>
#include <limits>

void CrawlQueue::AppendMarker(int kind, const ustring& updatePath)
{
    CrawlerQueueElem marker;
    marker.kind = kind;
    marker.updatePath = updatePath;
    mEntries.push_back(marker);
}

bool CrawlQueue::HasDuplicate(const IndexedLocation& location, int phase, size_t from) const
{
    for (size_t i = from; i < mEntries.size(); ++i) {
        const CrawlerQueueElem& entry = mEntries[i];
        if (entry.IsSession() && entry.phase == phase && IdenticalLocationSignatures(entry.location, location))
            return true;
    }
    return false;
}

size_t CrawlQueue::LastBeginMarker() const
{
    // i stays one ahead of the position tested, so the unsigned counter never drops below zero.
    for (size_t i = mEntries.size(); i > 0; --i)
        if (mEntries[i - 1].kind == CrawlerQueueElem::QueueUpdateBegin)
            return i - 1;
    return mEntries.size();
}

bool CrawlQueue::WholeUpdatePending() const
{
    // The end marker of a path update carries its path, so an empty path singles out a whole
    // update.
    return std::any_of(mEntries.begin(), mEntries.end(), [](const CrawlerQueueElem& entry) {
        return entry.kind == CrawlerQueueElem::QueueUpdateEnd && entry.updatePath.empty();
    });
}

void CrawlQueue::RemoveAllButFront()
{
    if (mEntries.size() > 1)
        mEntries.erase(mEntries.begin() + 1, mEntries.end());
}

void CrawlQueue::RemoveLocationButFront(const IndexedLocation& location)
{
    // Also guards begin() + 1, which is not valid on an empty deque.
    if (mEntries.size() <= 1)
        return;
    mEntries.erase(std::remove_if(mEntries.begin() + 1, mEntries.end(),
                                  [&](const CrawlerQueueElem& entry) {
                                      // Markers are kept, so the brackets around an update survive
                                      // the loss of its sessions.
                                      return entry.IsSession() &&
                                             IdenticalLocationSignatures(entry.location, location);
                                  }),
                   mEntries.end());
}

bool CrawlQueue::TakeOrphanEndMarker(ustring& updatePath)
{
    if (mEntries.empty() || mEntries.front().kind != CrawlerQueueElem::QueueUpdateEnd)
        return false;
    updatePath = mEntries.front().updatePath;
    mEntries.pop_front();
    return true;
}

std::vector<ResumeItem> CrawlQueue::SavedSessions(const ustring& resumePath, int resumeProgress) const
{
    std::vector<ResumeItem> items;
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const CrawlerQueueElem& entry = mEntries[i];
        if (!entry.IsSession())
            continue;
        ResumeItem item;
        item.mLocation = entry.location;
        item.mPathFlags = entry.pathFlags;
        item.mPhase = entry.phase;
        item.mResumePath = entry.resumePath;
        item.mResumeProgress = entry.resumeProgress;
        // The caller's position replaces the stored one for the front entry only, and only if that
        // entry is a session.
        if (i == 0 && !resumePath.empty()) {
            item.mResumePath = resumePath;
            item.mResumeProgress = resumeProgress;
        }
        items.push_back(item);
    }
    return items;
}

unsigned ExtractionAllowance(uint64_t size, int minimum, int maximum, int byMegabyte)
{
    const double megabytes = static_cast<double>(size) / 1024.0 / 1024.0;
    const double raw = megabytes * byMegabyte;
    const double cap = static_cast<double>(std::numeric_limits<unsigned>::max());
    // Limited before the cast, because converting a double beyond unsigned's range is undefined.
    unsigned seconds = raw <= 0 ? 0u : raw >= cap ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(raw);
    if (seconds < static_cast<unsigned>(minimum))
        seconds = static_cast<unsigned>(minimum);
    // Applied last, so the maximum wins over a larger minimum. With 10 seconds per MiB and limits
    // 20 and 300, 1 MiB gives 20, 3 MiB gives 30 and 100 MiB gives 300.
    if (seconds > static_cast<unsigned>(maximum))
        seconds = static_cast<unsigned>(maximum);
    return seconds;
}

int RecordDate(int64_t date, bool* clamped)
{
    constexpr int64_t kMax = std::numeric_limits<int>::max();
    constexpr int64_t kMin = std::numeric_limits<int>::min();
    // 2147483648 becomes 2147483647 and counts as clamped. The flag is also set to false when the
    // date fits, and clamped may be null.
    const int64_t fitted = std::clamp(date, kMin, kMax);
    if (clamped)
        *clamped = fitted != date;
    return static_cast<int>(fitted);
}
