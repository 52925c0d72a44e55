#include "client/passwordkeeper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/platform/pwddbservices.h"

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
    std::deque<Job> jobs;
    // The lookup being run by the worker (not in jobs any more).
    bool running = false;
    Job current;
    std::vector<Answer> answers;
    State state = kAsking;
    bool stateChanged = false;
    bool closed = false;
    std::function<void()> wake;

    void Work();
    // REQUIRES: mutex held.
    void SetState(State next)
    {
        if (state != next) {
            state = next;
            stateChanged = true;
        }
    }
};

void PasswordKeeper::Shared::Work()
{
    // The store is the worker's alone: freed when the worker ends, or never
    // when the process ends while the worker is inside a call.
    const std::unique_ptr<CBasicPwdDBServicesImp> store = NewPwdDBServicesImp();
    std::string reason;
    const bool present = store->HasPwdDB(&reason);
    {
        // The wake-up runs under the lock, so that it never outlives the keeper.
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        SetState(present ? kPresent : kAbsent);
        if (!present)
            jobs.clear();
        if (wake)
            wake();
    }
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wakeWorker.wait(lock, [&] { return closed || !jobs.empty(); });
            if (closed)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            current = job;
        }
        bool refused = false;
        Answer answer{job.service, job.account, std::string()};
        switch (job.kind) {
        case Kind::kStore:
            refused = !store->AddPassword(job.service, job.account, job.password);
            break;
        case Kind::kForget:
            store->RemovePassword(job.service, job.account);
            break;
        case Kind::kLookup:
            if (!store->GetPassword(job.service, job.account, &answer.password))
                answer.password.clear();
            break;
        }
        std::fill(job.password.begin(), job.password.end(), '\0');
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
            current = Job{};
            if (closed)
                return;
            if (refused) {
                SetState(kRefused);
                jobs.clear();
            }
            if (job.kind == Kind::kLookup)
                answers.push_back(std::move(answer));
            if (wake && (refused || job.kind == Kind::kLookup))
                wake();
        }
    }
}

PasswordKeeper::PasswordKeeper(std::function<void()> wake) : mShared(std::make_shared<Shared>())
{
    mShared->wake = std::move(wake);
    std::thread([shared = mShared] { shared->Work(); }).detach();
}

PasswordKeeper::~PasswordKeeper()
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->closed = true;
    mShared->jobs.clear();
    mShared->wake = nullptr;
    mShared->wakeWorker.notify_all();
}

PasswordKeeper::State PasswordKeeper::GetState() const
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return mShared->state;
}

void PasswordKeeper::Store(const std::string& service, const std::string& account, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->state == kAbsent || mShared->state == kRefused)
        return;
    mShared->jobs.push_back({Shared::Kind::kStore, service, account, password});
    mShared->wakeWorker.notify_all();
}

void PasswordKeeper::Forget(const std::string& service, const std::string& account)
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->state == kAbsent || mShared->state == kRefused)
        return;
    mShared->jobs.push_back({Shared::Kind::kForget, service, account, std::string()});
    mShared->wakeWorker.notify_all();
}

void PasswordKeeper::Lookup(const std::string& service, const std::string& account)
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->state == kAbsent || mShared->state == kRefused)
        return;
    mShared->jobs.push_back({Shared::Kind::kLookup, service, account, std::string()});
    mShared->wakeWorker.notify_all();
}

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
    mShared->stateChanged = false;
    return answers;
}
