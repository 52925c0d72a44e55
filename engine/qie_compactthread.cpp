// The compaction thread of an engine opened with background compaction. It
// runs one compaction step at a time under the engine mutex and keeps out
// of the way: it pauses for 60 s after the engine was used, while other
// processes keep a processor busy, while disk space is short, while the
// machine runs on battery, for 10 minutes after it found nothing to do, and
// while another process of the user compacts (the flag file
// "WimbrelCompactFlag" in the user's private runtime folder). A compact-now
// command overrides every pause but low disk space and the completion pause.
//
// A failing step is logged; the thread then takes the completion pause and
// tries again.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "engine/qie.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/pipe.h"
#include "foundation/platform/powerservices.h"
#include "foundation/platform/processservices.h"
#include "foundation/platform/thread.h"

namespace {

// Times in this thread are in microseconds; only the flag file's modification time and its stale
// limit are in seconds.
constexpr long long kSecond = 1000000;
constexpr long long kPause = 60 * kSecond;
constexpr long long kCompletionPause = 600 * kSecond;
constexpr long long kStaleFlagSeconds = 86400;
// Halved so that the sums and differences taken with it, such as now - flagSeenAt, can't overflow;
// a time of kNever gives a negative pause, hence none.
constexpr long long kNever = std::numeric_limits<long long>::min() / 2;
constexpr const char* kFlagName = "WimbrelCompactFlag";

long long NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Other threads reach this object only through Put; the flag members are used by the thread itself
// alone and so need no lock.
class CQIECompactThread : public CThread {
public:
    struct Command {
        int32_t kind; // 1 quit, 2 compact now
    };
    static constexpr int32_t kQuit = 1;
    static constexpr int32_t kCompactNow = 2;

    CQIECompactThread(CThread** externalRef, CMutex* ownerMutex, CSemaphore* endSemaphore, CQIE* engine)
        : CThread(externalRef, ownerMutex, endSemaphore), mEngine(engine), mPipe(-1)
    {
    }

    void Put(int32_t kind) { mPipe.Put(Command{kind}); }
    void Run() override;

private:
    void Log(const char* line);
    bool FlagExists(long long& modified) const;
    void CreateFlag();
    void DeleteFlag();
    static void RemoveFlag();

    CQIE* mEngine;
    CPipe<Command> mPipe;
    // Empty when there is no private runtime folder, which turns off making, checking and removing
    // the flag.
    std::string mFlagPath;
    // Set once the flag is written and cleared by DeleteFlag; while set, Run doesn't take the flag
    // for another process's.
    bool mFlagOwned = false;
};

std::string CQIE::CompactFlagPath()
{
    return LaunchFiles::PathOf(kFlagName);
}

void CQIECompactThread::Log(const char* line)
{
    if (CLogFile* log = mEngine->CompactionLog())
        log->TimedLog("%s", line);
}

// An error counts as no flag, so an unreadable folder never pauses the compaction.
bool CQIECompactThread::FlagExists(long long& modified) const
{
    try {
        return LaunchFiles::ModificationTime(kFlagName, &modified);
    } catch (const std::exception&) {
        return false;
    }
}

void CQIECompactThread::CreateFlag()
{
    if (mFlagPath.empty())
        return;
    try {
        LaunchFiles::Write(kFlagName, std::string(kFlagName) + ".new", std::string());
        mFlagOwned = true;
    } catch (const std::exception&) {
        // Not made: this compaction goes on without telling the others.
    }
}

// Doesn't check ownership, so that Run can also clear a stale flag of another process; DeleteFlag
// is the one that checks.
void CQIECompactThread::RemoveFlag()
{
    try {
        LaunchFiles::Remove(kFlagName);
    } catch (const std::exception&) {
    }
}

void CQIECompactThread::DeleteFlag()
{
    if (mFlagOwned && !mFlagPath.empty())
        RemoveFlag();
    mFlagOwned = false;
}

// Each pass samples the conditions, takes the longest pause left, waits that long on the pipe for
// a command and then runs at most one step.
void CQIECompactThread::Run()
{
    Log("CQIECompactThread: start --------------------\n");
    CProcessServices* process = CProcessServices::GetProcessServices();
    float total = 0, lowest = 0, highest = 0, own = 0;
    int count = 0;
    process->GetCPUActivity(total, lowest, highest, own, count);
    try {
        mFlagPath = CQIE::CompactFlagPath();
    } catch (const HierarchicalException&) {
        // No private runtime folder: no coordination with other processes.
        mFlagPath.clear();
    }
    // These hold when a condition was last seen, not when it began: each check that still finds it
    // renews the time, so the pause ends 60 s after the last sighting. Starting at kNever, the
    // checks all run on the first pass.
    long long cpuBusySince = kNever, lowDiskSince = kNever, noACSince = kNever, flagSeenAt = kNever;
    long long nextCPUCheck = kNever, nextDiskCheck = kNever, nextPowerCheck = kNever;
    long long completionEnd = kNever;
    int state = -1;
    static const char* const kPausedLines[] = {
        "CQIECompactThread: Wimbrel activity; paused\n", "CQIECompactThread: high CPU activity; paused\n",
        "CQIECompactThread: low disk space; paused\n", "CQIECompactThread: no AC power; paused\n",
        "CQIECompactThread: compact done; paused\n", "CQIECompactThread: another compact in progress; paused\n"};

    for (;;) {
        long long now = NowMicros();
        // The engine's own load must not pause it. With highest at 0.9 and own at 0.3, a total of
        // 1.2 exceeds 0.8 and pauses; with own at 0.9 the same total stays below 1.4 and doesn't.
        if (now >= nextCPUCheck) {
            nextCPUCheck = now + 3 * kSecond;
            if (process->GetCPUActivity(total, lowest, highest, own, count) && highest > 0.5f &&
                total > own + 0.5f)
                cpuBusySince = now;
        }
        if (now >= nextDiskCheck) {
            nextDiskCheck = now + 10 * kSecond;
            try {
                CMutexLocker lock(mEngine->mMutex);
                if (mEngine->IsOpen()) {
                    int docs = 0, deleted = 0, words = 0;
                    long long indexSize = 0, compactionSize = 0;
                    mEngine->Statistics(docs, deleted, words, indexSize, compactionSize);
                    // Room for twice the index without its compaction part: sizes of 10 and 4 ask
                    // for 12 free.
                    if (mEngine->mFolder->GetAvailableDiskSpace() < 2 * (indexSize - compactionSize))
                        lowDiskSince = now;
                }
            } catch (const HierarchicalException&) {
                // Unknown free space: no pause for it.
            }
        }
        if (now >= nextPowerCheck) {
            nextPowerCheck = now + 10 * kSecond;
            if (!CPowerManagmentServices::GetPowerManagmentServices()->HasACPower())
                noACSince = now;
        }
        long long flagTime = 0;
        // A fresh flag is looked at again only when its pause has run out. A stale one is removed
        // and leaves flagSeenAt alone, so it causes no pause.
        if (!mFlagOwned && now - flagSeenAt >= kPause && !mFlagPath.empty() && FlagExists(flagTime)) {
            const long long seconds = now / kSecond;
            if (flagTime < seconds - kStaleFlagSeconds)
                RemoveFlag(); // left by a process that died
            else
                flagSeenAt = now;
        }

        bool forced = false;
        long long lastActivity = 0;
        {
            // Copied under the lock and released before the wait below, so that a sleeping thread
            // doesn't block users of the engine.
            CMutexLocker lock(mEngine->mMutex);
            forced = mEngine->mCompactForced;
            lastActivity = mEngine->mLastActivity;
        }
        // Time left of each pause, zero or less when over: activity 20 s ago leaves 40 s. The
        // order must match kPausedLines, which is indexed by the same reason.
        const long long pauses[6] = {forced ? 0 : lastActivity + kPause - now,
                                     forced ? 0 : cpuBusySince + kPause - now,
                                     lowDiskSince + kPause - now,
                                     forced ? 0 : noACSince + kPause - now,
                                     completionEnd - now,
                                     forced ? 0 : flagSeenAt + kPause - now};
        long long wait = 0;
        for (const long long pause : pauses)
            wait = std::max(wait, pause);
        // State 0 is the first pass without a pause, 1 any later one in a row, and 2 to 7 the
        // pause reasons. "Resumed" is logged only on reaching 1, and a pause straight after 0
        // isn't logged: states 2, 0, 1 log it, while 2, 0, 2 log nothing, which keeps single steps
        // between pauses out of the log.
        int newState = (state == 0 || state == 1) ? 1 : 0;
        if (wait > 0) {
            for (int reason = 0; reason < 6; ++reason)
                if (pauses[reason] == wait) {
                    newState = reason + 2;
                    break;
                }
        }
        if (newState != state) {
            if (newState == 1)
                Log("CQIECompactThread: resumed\n");
            else if (newState >= 2 && state != 0)
                Log(kPausedLines[newState - 2]);
            state = newState;
        }
        // A paused thread gives up the flag so that other processes may compact meanwhile.
        if (wait > 0 && mFlagOwned)
            DeleteFlag();

        Command command{0};
        bool step = false;
        if (mPipe.TimedGet(&command, wait)) {
            if (command.kind == kQuit) {
                Log("CQIECompactThread: quitSemaphore pulled\n");
                break;
            }
            if (command.kind == kCompactNow) {
                CMutexLocker lock(mEngine->mMutex);
                // Stays set over the following steps, until one reports that nothing is left or
                // fails.
                mEngine->mCompactForced = true;
                step = true;
            } else {
                step = wait == 0;
            }
        } else {
            // After waiting out a pause no step runs yet: the next pass works the pauses out anew,
            // as the engine may have been used in the meantime.
            step = wait == 0;
        }
        if (!step)
            continue;

        // If writing the flag failed, it is tried again before the next step.
        if (!mFlagOwned)
            CreateFlag();
        bool more = false;
        try {
            // Held for one step only, so that other users of the engine get in between steps; it
            // may have been closed since the last one, hence the check under the same lock.
            CMutexLocker lock(mEngine->mMutex);
            more = mEngine->IsOpen() && mEngine->PartialCompact();
        } catch (const HierarchicalException& e) {
            if (CLogFile* log = mEngine->CompactionLog())
                log->TimedLog("CQIECompactThread: step failed: %s\n", FormatHierarchicalException(e).c_str());
            more = false;
        }
        if (!more) {
            // Reads the clock again, since the step may have run long after now was taken.
            completionEnd = NowMicros() + kCompletionPause;
            CMutexLocker lock(mEngine->mMutex);
            mEngine->mCompactForced = false;
        }
    }
    // A flag left behind would make other processes pause until it went stale, a day later.
    DeleteFlag();
    Log("CQIECompactThread: stop --------------------\n");
}

// ---------------------------------------------------------------------------
// The engine's side

void CQIE::StartCompactionThread()
{
    CMutexLocker lock(mCompactMutex);
    if (mCompactThreadRef)
        return;
    // The thread clears mCompactThreadRef under mCompactMutex when it ends.
    auto* thread = new CQIECompactThread(&mCompactThreadRef, &mCompactMutex, &mCompactSemaphore, this);
    mCompactThread = thread;
    thread->Start();
}

// The caller must not hold mMutex: the thread may need it before it gets to read the quit command,
// and this call would then wait forever.
void CQIE::StopCompactionThread()
{
    CMutexLocker lock(mCompactMutex);
    if (!mCompactThreadRef)
        return;
    if (CLogFile* log = mCompactLog.get())
        log->TimedLog("CQIECompactThread: pulling QuitSemaphore\n");
    // Cuts a pause short, but a step under way is finished first, as commands are read only
    // between steps.
    mCompactThread->Put(CQIECompactThread::kQuit);
    // The reference, not the wake-up, tells that the thread has ended, so it is checked again
    // after each wait.
    while (mCompactThreadRef)
        mCompactSemaphore.Wait(mCompactMutex);
    mCompactThread = nullptr;
}

void CQIE::PostCompactNow()
{
    // The thread can't clear its reference while this is held, so it can't end between the check
    // and the Put. Without a thread the request is dropped.
    CMutexLocker lock(mCompactMutex);
    if (mCompactThreadRef)
        mCompactThread->Put(CQIECompactThread::kCompactNow);
}
