/*
 * Runs password store calls on a detached worker thread, while a second detached thread times
 * them. Requests are appended to a queue under one mutex; the worker takes them in order, calls
 * the store with the mutex released, then records answers and the new state and runs the wake-up
 * callback. The client collects both with TakeAnswers. Queue, answers and state live in a Shared
 * block that both threads co-own, so it stays valid after the keeper itself is gone.
 */
#include "client/passwordkeeper.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/platform/pwddbservices.h"
#include "foundation/settings/preferences.h"

namespace {

PasswordKeeper::Outcome OutcomeOf(CBasicPwdDBServices::LookupEnum found)
{
    switch (found) {
    case CBasicPwdDBServices::kFound: return PasswordKeeper::kFound;
    case CBasicPwdDBServices::kNotFound: return PasswordKeeper::kNone;
    case CBasicPwdDBServices::kLocked: return PasswordKeeper::kLocked;
    case CBasicPwdDBServices::kCancelled: return PasswordKeeper::kCancelled;
    default: return PasswordKeeper::kFailed;
    }
}

}  // namespace

struct PasswordKeeper::Shared {
    enum class Kind { kStore, kForget, kLookup };
    struct Job {
        Kind kind;
        std::string service;
        std::string account;
        std::string password;
    };

    std::mutex mutex;
    std::condition_variable wakeWorker;
    std::condition_variable wakeWatch;
    std::deque<Job> jobs;
    // The job being run by the worker (not in jobs any more).
    bool running = false;
    // A copy for the other threads: GiveUp answers it and LookupPending searches it, while the
    // worker uses its own copy without the lock.
    Job current;
    // A call of the store under way (the presence question or a job), and
    // when it is given up.
    bool calling = false;
    // Tells one call from the next: if a call ends and another begins before the watch wakes,
    // calling is true both times, and only the serial shows that the old deadline no longer
    // applies.
    unsigned callSerial = 0;
    std::chrono::steady_clock::time_point callDeadline;
    std::chrono::milliseconds limit{kTimeLimitMilliseconds};
    std::vector<Answer> answers;
    State state = kAsking;
    // Stays set until TakeAnswers clears it, so several changes between two takes are reported as
    // one.
    bool stateChanged = false;
    bool closed = false;
    // Runs with the mutex held, and std::mutex is not recursive: a callback that called a locking
    // function of the keeper would deadlock.
    std::function<void()> wake;

    void Work();
    void Watch();
    // REQUIRES: mutex held.
    void SetState(State next)
    {
        if (state != next) {
            state = next;
            stateChanged = true;
        }
    }
    // A locked store prompts the person to unlock it: the call waits for
    // them. REQUIRES: mutex held.
    void BeginCall()
    {
        calling = true;
        ++callSerial;
        callDeadline = std::chrono::steady_clock::now() +
                       (state == kLockedStore ? std::chrono::milliseconds(kPromptTimeLimitMilliseconds) : limit);
        // The watch may be waiting without a deadline, or with that of an earlier call, so it has
        // to wake and read the new one.
        wakeWatch.notify_all();
    }
    // The store did not answer in time: whatever waits for it is answered
    // now, and nothing more goes to it. REQUIRES: mutex held.
    void GiveUp()
    {
        SetState(kSilent);
        calling = false;
        // Nobody waits for the result of a forget, so only stores and lookups get an answer; its
        // last field tells the two apart.
        auto unanswered = [&](const Job& job) {
            if (job.kind != Kind::kForget)
                answers.push_back({job.service, job.account, std::string(), kNoAnswer, job.kind == Kind::kLookup});
        };
        if (running)
            unanswered(current);
        for (const Job& job : jobs)
            unanswered(job);
        // Emptied together with the answers, so that LookupPending no longer reports what was just
        // answered.
        running = false;
        current = Job{};
        jobs.clear();
        if (wake)
            wake();
    }
};

// Asks first whether there is a store, then takes jobs one at a time until the keeper closes or a
// call is given up. The mutex is free during each store call, so both conditions are checked again
// once the call returns.
void PasswordKeeper::Shared::Work()
{
    // The store is the worker's alone: freed when the worker ends, or never
    // when the process ends while the worker is inside a call.
    const std::unique_ptr<CBasicPwdDBServicesImp> store = NewPwdDBServicesImp();
    {
        std::lock_guard<std::mutex> lock(mutex);
        BeginCall();
    }
    std::string reason;
    const bool present = store->HasPwdDB(&reason);
    const bool locked = present && !store->IsUnlockedSelf();
    {
        // The wake-up runs under the lock, so that it never outlives the keeper.
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || state == kSilent)
            return;
        calling = false;
        SetState(!present ? kAbsent : locked ? kLockedStore : kPresent);
        if (!present)
            jobs.clear();
        if (wake)
            wake();
    }
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The destructor empties the queue, so without closed in the condition the worker
            // would wait for a job that cannot come.
            wakeWorker.wait(lock, [&] { return closed || !jobs.empty(); });
            if (closed)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            current = job;
            // One limit covers the whole job: a password's write and its read-back share the same
            // 5000 ms, or 120000 ms while the store is locked.
            BeginCall();
        }
        bool refused = false;
        Answer answer{job.service, job.account, std::string(), kNone, job.kind == Kind::kLookup};
        switch (job.kind) {
        case Kind::kStore: {
            // Read back: a store whose prompt was dismissed may say that it
            // kept a password it does not have.
            std::string kept;
            // Nothing is read back when AddPassword itself reports failure. Otherwise the password
            // counts as kept only if it is found again and is identical.
            refused = !store->AddPassword(job.service, job.account, job.password) ||
                      store->FindPassword(job.service, job.account, &kept) != CBasicPwdDBServices::kFound ||
                      kept != job.password;
            std::fill(kept.begin(), kept.end(), '\0');
            break;
        }
        case Kind::kForget:
            store->RemovePassword(job.service, job.account);
            break;
        case Kind::kLookup:
            answer.outcome = OutcomeOf(store->FindPassword(job.service, job.account, &answer.password));
            if (answer.outcome != kFound)
                answer.password.clear();
            break;
        }
        std::fill(job.password.begin(), job.password.end(), '\0');
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Given up meanwhile: what the store said comes too late.
            if (closed || state == kSilent)
                return;
            calling = false;
            running = false;
            current = Job{};
            if (refused) {
                // Stores still queued fail with this one: with A refused while B and C wait, three
                // kFailed answers go out.
                SetState(kRefused);
                answers.push_back({job.service, job.account, std::string(), kFailed, false});
                for (const Job& left : jobs)
                    if (left.kind == Kind::kStore)
                        answers.push_back({left.service, left.account, std::string(), kFailed, false});
                jobs.clear();
            }
            // A password kept or found: the store was unlocked.
            const bool opened = state == kLockedStore && ((job.kind == Kind::kStore && !refused) ||
                                                     (job.kind == Kind::kLookup && answer.outcome == kFound));
            // Later calls then get the ordinary limit instead of the prompt's.
            if (opened)
                SetState(kPresent);
            if (job.kind == Kind::kLookup)
                answers.push_back(std::move(answer));
            // A forget, or a store that succeeded without changing the state, leaves nothing new
            // to take and wakes nobody.
            if (wake && (refused || opened || job.kind == Kind::kLookup))
                wake();
        }
    }
}

void PasswordKeeper::Shared::Watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!closed && state != kSilent) {
        if (!calling) {
            // Needs no predicate, since the loop checks everything again after a spurious wake-up.
            wakeWatch.wait(lock);
            continue;
        }
        const unsigned serial = callSerial;
        const auto deadline = callDeadline;
        // The end of a call sends no notification: the watch sleeps on until the old deadline or
        // the next BeginCall, then finds calling false or the serial changed. Hence the full check
        // below before giving up.
        wakeWatch.wait_until(lock, deadline, [&] { return closed || !calling || callSerial != serial; });
        if (!closed && calling && callSerial == serial && std::chrono::steady_clock::now() >= deadline)
            GiveUp();
    }
}

PasswordKeeper::PasswordKeeper(std::function<void()> wake) : mShared(std::make_shared<Shared>())
{
    mShared->wake = std::move(wake);
    long long limit = 0;
    // The setting can only shorten the limit: 2000 is used, while 0, a negative number or 8000
    // leaves 5000.
    if (CPreferences("com.velmor.Wimbrel").GetInteger(kTimeLimitKey, limit) && limit > 0 &&
        limit < kTimeLimitMilliseconds)
        mShared->limit = std::chrono::milliseconds(limit);
    // Detached, because joining could block on a worker inside a store call. The shared_ptr copy
    // in each lambda keeps Shared alive until its thread ends.
    std::thread([shared = mShared] { shared->Watch(); }).detach();
    std::thread([shared = mShared] { shared->Work(); }).detach();
}

PasswordKeeper::~PasswordKeeper()
{
    // Taking the mutex waits out a callback already running, and clearing wake under it means that
    // none starts afterwards.
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->closed = true;
    mShared->jobs.clear();
    mShared->wake = nullptr;
    mShared->wakeWorker.notify_all();
    mShared->wakeWatch.notify_all();
}

PasswordKeeper::State PasswordKeeper::GetState() const
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return mShared->state;
}

int PasswordKeeper::TimeLimitMilliseconds() const
{
    // Read without the mutex: limit is written only in the constructor, before the threads start.
    return static_cast<int>(mShared->limit.count());
}

void PasswordKeeper::Store(const std::string& service, const std::string& account, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    // kAsking passes, so jobs can be queued before the worker knows whether there is a store.
    if (mShared->state == kAbsent || mShared->state == kRefused || mShared->state == kSilent)
        return;
    mShared->jobs.push_back({Shared::Kind::kStore, service, account, password});
    mShared->wakeWorker.notify_all();
}

void PasswordKeeper::Forget(const std::string& service, const std::string& account)
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->state == kAbsent || mShared->state == kRefused || mShared->state == kSilent)
        return;
    mShared->jobs.push_back({Shared::Kind::kForget, service, account, std::string()});
    mShared->wakeWorker.notify_all();
}

void PasswordKeeper::Lookup(const std::string& service, const std::string& account)
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->state == kAbsent || mShared->state == kRefused || mShared->state == kSilent)
        return;
    mShared->jobs.push_back({Shared::Kind::kLookup, service, account, std::string()});
    mShared->wakeWorker.notify_all();
}

// The worker clears running and adds the answer in one locked step, so once a completed lookup
// stops being pending, its answer is already there to take.
bool PasswordKeeper::LookupPending(const std::string& service, const std::string& account) const
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    auto same = [&](const Shared::Job& job) {
        return job.kind == Shared::Kind::kLookup && job.service == service && job.account == account;
    };
    if (mShared->running && same(mShared->current))
        return true;
    for (const Shared::Job& job : mShared->jobs)
        if (same(job))
            return true;
    return false;
}

std::vector<PasswordKeeper::Answer> PasswordKeeper::TakeAnswers(bool* stateChanged)
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    std::vector<Answer> answers;
    answers.swap(mShared->answers);
    if (stateChanged)
        *stateChanged = mShared->stateChanged;
    // Cleared even when the caller passed null; that change is then not reported again.
    mShared->stateChanged = false;
    return answers;
}
