#pragma once
// PasswordKeeper: the search center's only way to the user's password store
// (the Secret Service through CPwdDBServicesImp). Every call of the store
// runs on a worker thread of the keeper's own, one at a time, so that the
// client thread (a user interface's main thread) never waits for the store:
// not for a keyring that prompts the user, nor for one that never answers.
//
// - Whether a store answers is asked once, first thing on the worker;
//   until then the state is kAsking.
// - A store that refuses or fails a password (the user cancelled its
//   prompt, a locked keyring) is asked once per run: from then on the state
//   is kRefused and nothing more is sent to it; the password is simply not
//   remembered.
// - Lookups are asked ahead (when the settings are read); their answers are
//   taken on the client thread (TakeAnswers) after the wake-up callback.
// - Releasing the keeper never waits: a worker still inside a call of the
//   store is left to end by itself, and nothing it finds afterwards reaches
//   anyone.
//
// Threads: the public functions are for the client thread; the wake-up
// callback comes from the worker (it must only arrange an idle call).

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PasswordKeeper {
public:
    enum State : int { kAsking = 0, kPresent = 1, kAbsent = 2, kRefused = 3 };

    struct Answer {
        std::string service;
        std::string account;
        std::string password;  // empty when the store holds none
    };

    explicit PasswordKeeper(std::function<void()> wake);
    ~PasswordKeeper();
    PasswordKeeper(const PasswordKeeper&) = delete;
    PasswordKeeper& operator=(const PasswordKeeper&) = delete;

    State GetState() const;
    // Queues a password to keep (replacing one of the same service and
    // account); dropped once the store refused one or when there is none.
    void Store(const std::string& service, const std::string& account, const std::string& password);
    void Forget(const std::string& service, const std::string& account);
    void Lookup(const std::string& service, const std::string& account);
    // Whether a lookup of that item is queued or running.
    bool LookupPending(const std::string& service, const std::string& account) const;
    // The lookups answered since the last call, and whether the state
    // changed meanwhile.
    std::vector<Answer> TakeAnswers(bool* stateChanged);

private:
    struct Shared;
    std::shared_ptr<Shared> mShared;
};
