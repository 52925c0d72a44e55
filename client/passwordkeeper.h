#pragma once
// PasswordKeeper: the search center's only way to the user's password store
// (the Secret Service through CPwdDBServicesImp). Every call of the store
// runs on a worker thread of the keeper's own, one at a time, so that the
// client thread (a user interface's main thread) never waits for the store:
// not for a keyring that prompts the user, nor for one that never answers.
//
// - Whether a store answers is asked once, first thing on the worker;
//   until then the state is kAsking.
// - Every call has a time limit (kTimeLimitMilliseconds, which the setting
//   kTimeLimitKey of com.velmor.Wimbrel shortens): a store that does not
//   answer within it is kSilent for the rest of the run; the lookups waiting
//   for it are answered without a password (kNoAnswer) and nothing more is
//   sent to it. A call to a locked store asks the person to unlock it: its
//   limit is kPromptTimeLimitMilliseconds, the time a person takes with a
//   prompt.
// - A store that refuses or fails to keep a password (the user cancelled
//   its prompt, a locked keyring) is asked once per run: from then on the
//   state is kRefused and nothing more is sent to it; the password is
//   simply not remembered.
// - Lookups are asked ahead (when the settings are read); their answers,
//   and those of the passwords to keep, are taken on the client thread
//   (TakeAnswers) after the wake-up callback.
// - Releasing the keeper never waits: a worker still inside a call of the
//   store is left to end by itself, and nothing it finds afterwards reaches
//   anyone.
//
// Threads: the public functions are for the client thread; the wake-up
// callback comes from the worker or its watch (it must only arrange an idle
// call).

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PasswordKeeper {
public:
    // kLockedStore: present, its passwords locked until the user unlocks it
    // (which the store asks for when a password is kept or looked up);
    // present once a password was kept or found.
    enum State : int { kAsking = 0, kPresent = 1, kAbsent = 2, kRefused = 3, kSilent = 4, kLockedStore = 5 };
    // What became of a lookup or of a password to keep.
    enum Outcome : int {
        kFound = 0,      // the password (kept)
        kNone = 1,       // the store holds none
        kLocked = 2,     // the store is locked and could not be opened
        kCancelled = 3,  // the user cancelled the store's prompt
        kNoAnswer = 4,   // the store did not answer in time
        kFailed = 5      // the store failed, or refused to keep it
    };

    static constexpr int kTimeLimitMilliseconds = 5000;
    static constexpr int kPromptTimeLimitMilliseconds = 120000;
    static constexpr char kTimeLimitKey[] = "PasswordStoreTimeLimit";

    struct Answer {
        std::string service;
        std::string account;
        std::string password;  // empty unless found
        Outcome outcome = kNone;
        bool lookup = true;  // else the answer of a password to keep
    };

    explicit PasswordKeeper(std::function<void()> wake);
    ~PasswordKeeper();
    PasswordKeeper(const PasswordKeeper&) = delete;
    PasswordKeeper& operator=(const PasswordKeeper&) = delete;

    State GetState() const;
    // The time limit of one call, in milliseconds (the setting or the
    // constant).
    int TimeLimitMilliseconds() const;
    // Queues a password to keep (replacing one of the same service and
    // account); dropped once the store refused one, did not answer, or when
    // there is none.
    void Store(const std::string& service, const std::string& account, const std::string& password);
    void Forget(const std::string& service, const std::string& account);
    void Lookup(const std::string& service, const std::string& account);
    // Whether a lookup of that item is queued or running.
    bool LookupPending(const std::string& service, const std::string& account) const;
    // The answers since the last call, and whether the state changed
    // meanwhile.
    std::vector<Answer> TakeAnswers(bool* stateChanged);

private:
    struct Shared;
    std::shared_ptr<Shared> mShared;
};
