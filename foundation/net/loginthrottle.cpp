/*
 * Slows down password guessing by spacing out login attempts per peer, per account and, when
 * failures pile up, over all logins together. WaitForTurn first sleeps until the time Admit grants
 * the peer, then queues under a ticket from Enter until TakeTurnLocked lets it pass. The caller
 * then reports the outcome with the same LoginTries, through Failed or Checked, which frees the
 * place the attempt held while it was checked. Peers that logged in to an account before are
 * remembered, go first in its queue, and travel between runs as a line of text. The maps are
 * guarded by mMutex; Delay, Find, Counted, OverBudget and Told take no lock and rely on the caller
 * holding it.
 */
#include "foundation/net/loginthrottle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/log/logfile.h"
#include "foundation/platform/thread.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/settingsfile.h"

namespace {

// Span in milliseconds over which recent failures count against the overall budget.
constexpr long long kBudgetWindow = 60 * 1000;
// Milliseconds after which an attempt that passed and was not told of is no
// longer counted (its check never takes that long).
constexpr long long kAttemptCheckLimit = 60 * 1000;

void SleepMilliseconds(long long milliseconds) { CThread::Sleep(static_cast<double>(milliseconds) / 1000); }

}  // namespace

// Milliseconds of the steady clock, so a change of the system time neither shortens nor stretches
// a delay. The values mean nothing in another run, which is why OwnPeersLine writes no times.
long long LoginThrottle::Now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A limit of 0 (negative values become 0) makes every later Delay 0 and switches the overall
// spacing off. Waiters are woken to look again, but next-attempt times already set stay as they
// are.
void LoginThrottle::SetDelayLimit(long long milliseconds)
{
    CMutexLocker lock(mMutex);
    mDelayLimit = std::max(0LL, milliseconds);
    mTurnsChanged.Broadcast();
}

// A setting that is absent, negative or above the ceiling leaves the present limit in force.
// SetDelayLimit takes mMutex itself.
void LoginThrottle::ReadDelayLimit()
{
    long long value = 0;
    if (CPreferences(kLoginPreferencesDomain).GetInteger(kLoginDelayLimitKey, value) && value >= 0 &&
        value <= kLoginDelayCeiling)
        SetDelayLimit(value);
}

// The first kFreeLoginFailures failures cost nothing; after that the delay doubles with each
// failure until it reaches mDelayLimit and stays there. With 3 steps and a limit of 8000, the
// failures past the free ones give 8000 >> 3 = 1000, then 2000, 4000, 8000, 8000.
long long LoginThrottle::Delay(int failures) const
{
    const int past = failures - kFreeLoginFailures;
    if (past <= 0)
        return 0;
    const int halvings = std::max(0, kLoginDelaySteps - past + 1);
    return mDelayLimit >> halvings;
}

// Returns the record of key, creating it if needed, so callers that must not record a key look it
// up themselves first. A record is stale once its last failure is older than the memory and its
// next-attempt time has passed; a stale one restarts with no failures. The reference lasts until a
// later call on the same map erases that record.
LoginThrottle::Record& LoginThrottle::Find(std::map<std::string, Record>& records, const std::string& key,
                                           long long now)
{
    const long long memory = kLoginFailureMemory * 1000;
    auto found = records.find(key);
    if (found != records.end()) {
        if (now - found->second.lastFailure > memory && now >= found->second.nextAttempt) {
            // Its attempts being checked are not forgotten with its failures.
            Record fresh;
            fresh.checking = std::move(found->second.checking);
            found->second = std::move(fresh);
        }
        return found->second;
    }
    // A full map drops its stale records first; only if that frees nothing does the record with
    // the oldest failure go, so the map stays bounded however many names or addresses turn up.
    if (records.size() >= kMaxThrottledPeers) {
        for (auto it = records.begin(); it != records.end();)
            it = now - it->second.lastFailure > memory && now >= it->second.nextAttempt ? records.erase(it)
                                                                                          : std::next(it);
        if (records.size() >= kMaxThrottledPeers)
            records.erase(std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            }));
    }
    return records[key];
}

// Failures plus the attempts still being checked. Counting the latter stops a burst of parallel
// attempts from passing before the first failure is reported.
int LoginThrottle::Counted(const Record& record, long long now)
{
    // An attempt not told of within the wait for an answer is no longer
    // counted: one whose connection died while it was checked frees its place.
    int counted = record.failures;
    for (const auto& [ticket, passed] : record.checking)
        counted += now - passed < kAttemptCheckLimit ? 1 : 0;
    return counted;
}

bool LoginThrottle::OverBudget(long long now)
{
    size_t recent = 0;
    // Times are appended in order, so the walk from the newest can stop at the first one outside
    // the window.
    for (auto it = mRecentFailures.rbegin(); it != mRecentFailures.rend() && now - *it < kBudgetWindow; ++it)
        ++recent;
    // Subtracting the failures leaves just the checks in progress over all accounts; with a budget
    // of 100, 90 recent failures and 10 running checks are already over it.
    return recent + static_cast<size_t>(Counted(mOverall, now) - mOverall.failures) >=
           static_cast<size_t>(kLoginFailureBudget);
}

// Returns the earliest time the attempt may go on, and reserves it. The peer's next turn moves on
// by the spacing at once, so parallel connections of one peer line up: with a spacing of 1000,
// three arriving at time 0 get 0, 1000 and 2000.
long long LoginThrottle::Admit(const std::string& peer, const LoginTries& connection, long long now)
{
    CMutexLocker lock(mMutex);
    const long long start = std::max(now, connection.nextAttempt);
    if (mPeers.find(peer) == mPeers.end())
        return start;  // a peer without failures is not recorded
    Record& record = Find(mPeers, peer, now);
    const long long turn = std::max(start, record.nextAttempt);
    const long long spacing = Delay(record.failures);
    if (spacing > 0)
        record.nextAttempt = turn + spacing;
    return turn;
}

// Queues the attempt and fixes its rank: whether the peer is known for this account and how many
// failures it has are read once, here. Tickets rise, so a lower one came earlier. Each ticket has
// to end in a passed turn or in Leave, or it goes on outranking others.
long long LoginThrottle::Enter(const std::string& peer, const std::string& account, long long now)
{
    CMutexLocker lock(mMutex);
    Waiter waiter;
    waiter.account = account;
    const std::string key = peer + '\n' + account;
    waiter.ownPeer = mOwnPeers.count(key) != 0 || mAdministratorPeers.count(key) != 0;
    if (mPeers.find(peer) != mPeers.end())
        waiter.peerFailures = Find(mPeers, peer, now).failures;
    const long long ticket = ++mLastTicket;
    mWaiters.emplace(ticket, std::move(waiter));
    return ticket;
}

// One try without waiting, for callers that keep their own loop; the ticket stays queued when this
// returns false.
bool LoginThrottle::TakeTurn(long long ticket, long long now)
{
    CMutexLocker lock(mMutex);
    long long retryAt = 0;
    return TakeTurnLocked(ticket, now, &retryAt);
}

// Lets the ticket pass if its account and, over budget, the overall spacing are open and no
// better-placed waiter could go now. On refusal retryAt is the time the gate opens, or stays 0
// when a rival is ahead, since that has no known end. A ticket no longer queued gets true.
// REQUIRES: mMutex held.
bool LoginThrottle::TakeTurnLocked(long long ticket, long long now, long long* retryAt)
{
    *retryAt = 0;
    const auto self = mWaiters.find(ticket);
    if (self == mWaiters.end())
        return true;
    const Waiter& waiter = self->second;
    auto accountOpen = [&](const std::string& account) {
        const auto found = mAccounts.find(account);
        return found == mAccounts.end() || now >= found->second.nextAttempt;
    };
    const bool overall = mDelayLimit > 0 && OverBudget(now);
    if (!accountOpen(waiter.account) || (overall && now < mOverall.nextAttempt)) {
        const auto found = mAccounts.find(waiter.account);
        if (found != mAccounts.end())
            *retryAt = std::max(*retryAt, found->second.nextAttempt);
        if (overall)
            *retryAt = std::max(*retryAt, mOverall.nextAttempt);
        return false;
    }
    Record& account = Find(mAccounts, waiter.account, now);
    // The + 1 takes this attempt as a failure in advance, so the spacing is set before its outcome
    // is known.
    const long long accountSpacing = Delay(Counted(account, now) + 1);
    if (accountSpacing > 0 || overall) {
        // A waiter that could go now and comes first goes first: from one of
        // the account's own peers, else of a peer with fewer failures, else
        // come earlier.
        auto rank = [](const Waiter& w, long long t) { return std::make_tuple(!w.ownPeer, w.peerFailures, t); };
        // Tuples compare left to right and the lower goes first: a known peer with 5 failures and
        // ticket 9, (false, 5, 9), beats an unknown one with none and ticket 2, (true, 0, 2). A
        // rival whose own account is still closed is passed over, or it would hold up everybody
        // while over budget.
        for (const auto& [otherTicket, other] : mWaiters) {
            const bool rival = overall || other.account == waiter.account;
            if (otherTicket != ticket && rival && rank(other, otherTicket) < rank(waiter, ticket) &&
                accountOpen(other.account))
                return false;
        }
    }
    for (Record* record : {&account, &mOverall}) {
        // Those no longer counted are dropped; told of later, they free no
        // other attempt's place.
        std::erase_if(record->checking, [&](const auto& check) { return now - check.second >= kAttemptCheckLimit; });
        record->checking[ticket] = now;
    }
    // The next turn is pushed back on passing, not on failing, so a second waiter cannot slip
    // through while this one is checked.
    if (accountSpacing > 0)
        account.nextAttempt = now + accountSpacing;
    if (overall)
        mOverall.nextAttempt = now + mDelayLimit;
    // Ends the life of waiter, which refers into the erased entry; nothing below may use it. Those
    // it outranked are then woken.
    mWaiters.erase(self);
    mTurnsChanged.Broadcast();
    return true;
}

// Gives up a queued ticket. The wake-up matters because the leaver may have been the one holding
// the others back.
void LoginThrottle::Leave(long long ticket)
{
    CMutexLocker lock(mMutex);
    mWaiters.erase(ticket);
    mTurnsChanged.Broadcast();
}

// Blocks until the attempt may be checked; false when stop asked to end first. The peer's delay is
// slept through without the lock, in short steps so that stop is asked often.
bool LoginThrottle::WaitForTurn(const std::string& peer, const std::string& account, LoginTries& connection,
                                const std::function<bool()>& stop)
{
    const long long start = Admit(peer, connection, Now());
    for (long long left = start - Now(); left > 0; left = start - Now()) {
        if (stop())
            return false;
        SleepMilliseconds(std::min(left, kLoginWaitStep));
    }
    const long long ticket = Enter(peer, account, Now());
    CMutexLocker lock(mMutex);
    for (;;) {
        const long long now = Now();
        long long retryAt = 0;
        if (TakeTurnLocked(ticket, now, &retryAt)) {
            // Kept with the connection so that Told can later release the right check.
            connection.ticket = ticket;
            return true;
        }
        // Unlike in the loop above, stop runs here with mMutex held, so a slow one delays all
        // other logins.
        if (stop()) {
            mWaiters.erase(ticket);
            mTurnsChanged.Broadcast();
            return false;
        }
        // Capped even when the opening time is known: stop must be asked again, and checks that
        // lapse by age wake nobody.
        const long long wait = retryAt > now ? std::min(retryAt - now, kLoginWaitStep) : kLoginWaitStep;
        mTurnsChanged.TimedWait(mMutex, wait * 1000);
    }
}

// Ends the counting of the connection's attempt in both the account's record and the overall one.
// The ticket is cleared, so a second report releases nothing more. REQUIRES: mMutex held.
void LoginThrottle::Told(const std::string& account, LoginTries& connection)
{
    const long long ticket = std::exchange(connection.ticket, 0);
    const auto found = mAccounts.find(account);
    for (Record* record : {found == mAccounts.end() ? nullptr : &found->second, &mOverall})
        if (record)
            record->checking.erase(ticket);
    mTurnsChanged.Broadcast();
}

// Told comes first so the attempt is not counted twice: 2 failures and 1 check become 3 failures
// and no check.
void LoginThrottle::Failed(const std::string& peer, const std::string& account, LoginTries& connection, long long now)
{
    CMutexLocker lock(mMutex);
    Told(account, connection);
    for (Record* record : {&Find(mPeers, peer, now), &Find(mAccounts, account, now)}) {
        ++record->failures;
        record->lastFailure = now;
        // The later time wins, so turns already reserved by Admit or TakeTurnLocked are not
        // brought forward.
        record->nextAttempt = std::max(record->nextAttempt, now + Delay(record->failures));
    }
    ++connection.failures;
    connection.nextAttempt = now + Delay(connection.failures);
    mRecentFailures.push_back(now);
    // As many entries as the budget are enough for OverBudget to reach its threshold.
    while (mRecentFailures.size() > static_cast<size_t>(kLoginFailureBudget))
        mRecentFailures.pop_front();
}

// For a login that did not go through WaitForTurn: there is no connection whose check could be
// released.
bool LoginThrottle::Checked(const std::string& peer, const std::string& account, bool loggedIn, long long now,
                            bool administrator)
{
    LoginTries none;
    return Checked(peer, account, none, loggedIn, now, administrator);
}

// Releases the check and, after a good login, remembers the peer for the account. True when that
// pair was not known yet. Failures are not cleared by success, and a refused login adds none here;
// that is the work of Failed.
bool LoginThrottle::Checked(const std::string& peer, const std::string& account, LoginTries& connection,
                            bool loggedIn, long long now, bool administrator)
{
    CMutexLocker lock(mMutex);
    Told(account, connection);
    // A login without an account name is no account's: nothing to rank it by.
    if (!loggedIn || account.empty())
        return false;
    const std::string key = peer + '\n' + account;
    if (administrator) {
        // The order of the two tests matters: a pair known as an ordinary one is moved over by the
        // erase, and then does not count as new.
        const bool added = mAdministratorPeers.count(key) == 0 && mOwnPeers.erase(key) == 0;
        // Only the account's own older addresses make room for a new one.
        std::vector<std::map<std::string, long long>::iterator> its;
        for (auto it = mAdministratorPeers.begin(); it != mAdministratorPeers.end(); ++it)
            if (it->first.compare(it->first.find('\n') + 1, std::string::npos, account) == 0 && it->first != key)
                its.push_back(it);
        if (its.size() >= kAdministratorPeersKept)
            mAdministratorPeers.erase(*std::min_element(
                its.begin(), its.end(), [](const auto& a, const auto& b) { return a->second < b->second; }));
        mAdministratorPeers[key] = now;
        return added;
    }
    const bool added = mOwnPeers.count(key) == 0;
    // Ordinary pairs share one bounded map, so here the oldest login of any account makes room.
    if (added && mOwnPeers.size() >= kMaxThrottledPeers)
        mOwnPeers.erase(std::min_element(mOwnPeers.begin(), mOwnPeers.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        }));
    mOwnPeers[key] = now;
    return added;
}

// Each entry is "address/account", the account in hexadecimal; entries are
// separated by blanks, the latest last.
std::string LoginThrottle::OwnPeersLine(size_t maxBytes,
                                       const std::function<bool(const std::string& account)>& administrator)
{
    struct Own {
        bool admin;
        long long when;
        std::string peer, account;
    };
    std::vector<Own> latest;
    {
        CMutexLocker lock(mMutex);
        for (const auto* peers : {&mOwnPeers, &mAdministratorPeers}) {
            for (const auto& [key, when] : *peers) {
                const size_t newline = key.find('\n');
                if (newline == std::string::npos || newline + 1 == key.size())
                    continue;  // no account named: nothing to keep it for
                latest.push_back({peers == &mAdministratorPeers, when, key.substr(0, newline), key.substr(newline + 1)});
            }
        }
    }
    for (auto& own : latest)
        own.admin = own.admin || (administrator && administrator(own.account));
    // Many logins of one account (or of many) never push out the
    // administrators' addresses.
    std::sort(latest.begin(), latest.end(), [](const Own& a, const Own& b) {
        // Reversed comparison: administrators first, then the latest login first.
        return std::tie(a.admin, a.when) > std::tie(b.admin, b.when);
    });
    std::map<std::string, size_t> kept;
    std::vector<std::string> entries;
    size_t size = 0;
    for (const auto& own : latest) {
        if (++kept[own.account] > kOwnPeersKeptPerAccount)
            continue;
        std::string entry = own.peer + "/";
        // Hexadecimal keeps blanks and slashes in a name from breaking the format: "bob" becomes
        // 626f62. The unsigned type matters, as a negative char would print as eight digits and
        // overflow hex.
        for (const unsigned char c : own.account) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            entry += hex;
        }
        // The 1 is for the separating blank. Stopping at the first entry that does not fit keeps a
        // lower-ranked one from taking its place.
        if (size + entry.size() + 1 > maxBytes)
            break;
        size += entry.size() + 1;
        entries.push_back(std::move(entry));
    }
    std::string line;
    // Written backwards so the best-ranked entry comes last, where AddOwnPeers gives it the latest
    // time.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        line += (line.empty() ? "" : " ") + *it;
    return line;
}

// Reads a line made by OwnPeersLine back in. Whether an account is an administrator's is asked
// afresh, before the lock is taken, as the line does not say.
void LoginThrottle::AddOwnPeers(const std::string& line,
                                const std::function<bool(const std::string& account)>& administrator)
{
    std::vector<std::pair<std::string, bool>> keys;
    for (size_t at = 0; at < line.size();) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        const std::string entry = line.substr(at, end - at);
        at = end + 1;
        const size_t slash = entry.find('/');
        const std::string hex = slash == std::string::npos ? std::string() : entry.substr(slash + 1);
        // Skips an entry without a slash, address or whole lowercase hex pairs, which also covers
        // the empty one between two blanks. After this test std::stoi below cannot throw.
        if (slash == 0 || slash == std::string::npos || hex.size() % 2 != 0 ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        std::string account;
        for (size_t i = 0; i < hex.size(); i += 2)
            account += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        const bool admin = administrator && administrator(account);
        keys.emplace_back(entry.substr(0, slash) + '\n' + account, admin);
    }
    CMutexLocker lock(mMutex);
    // Older than any login of this run, in their order.
    long long when = Now() - static_cast<long long>(keys.size()) - 1;
    // With 3 keys at time 1000 the stamps are 997, 998 and 999. emplace leaves a pair already
    // present alone, so a login made meanwhile keeps its later time.
    for (const auto& [key, admin] : keys) {
        ++when;
        if (admin)
            mAdministratorPeers.emplace(key, when);
        else if (mOwnPeers.size() < kMaxThrottledPeers || mOwnPeers.count(key))
            mOwnPeers.emplace(key, when);
    }
}

// Makes a name sent by a client fit for one quoted log field. The cut counts bytes and may split a
// character, so ValidUTF8 comes after it.
std::string LoggableName(const std::string& name)
{
    const std::string valid = ValidUTF8(name.substr(0, kLoggedUserNameMax));
    std::string shown;
    for (const char c : valid) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // A line feed becomes \x0a and cannot start a forged log line; a quote cannot end the
        // field early. The backslash is escaped too, so a name that literally contains \x0a stays
        // distinct from one with a line feed.
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    if (name.size() > kLoggedUserNameMax)
        shown += "...";
    return shown;
}

// Does nothing without a log. The name goes in as an argument, never as part of the format, so
// percent signs in it are harmless.
void LogFailedLogin(CLogFile* log, const std::string& peer, const std::string& user, int error)
{
    if (log)
        log->TimedLog("login failed from %s, user \"%s\" (error %d)\n", peer.c_str(), LoggableName(user).c_str(),
                      error);
}
