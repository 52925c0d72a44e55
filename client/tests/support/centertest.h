#pragma once
// Helpers of the client library's in-process tests: a search center driven
// by the test's own thread, with a listener that records every change.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"
#include "foundation/platform/thread.h"

// Generous limit of one wait on a loaded machine.
inline constexpr double kClientWaitSeconds = 60;

struct SourceChange {
    SearchSource* source;
    bool removed;
    WBDisconnectReason reason;
    int launchError;
    bool mountRequest;
};

class CenterHarness {
public:
    // needIdle (with its data) is the center's need-idle callback, if any.
    explicit CenterHarness(WBNeedIdleProc needIdle = nullptr, void* needIdleData = nullptr)
        : mCenter(static_cast<SearchCenter*>(WBInitSearchCenter(needIdle, needIdleData, false, false)))
    {
        WBRegisterSourceNotification(mCenter, nullptr, &mListener);
    }
    ~CenterHarness() { Release(); }
    CenterHarness(const CenterHarness&) = delete;
    CenterHarness& operator=(const CenterHarness&) = delete;

    SearchCenter* Center() const { return mCenter; }
    void Release()
    {
        if (mCenter)
            WBReleaseSearchCenter(mCenter);
        mCenter = nullptr;
    }

    // One WBIdle, then every queued change into Changes().
    void Pump()
    {
        WBIdle(mCenter);
        for (;;) {
            WBSourceRef source = nullptr;
            bool removed = false, mount = false;
            WBDisconnectReasonCode reason = 0;
            WBErrorCodeValue error = 0;
            WBGetSourceChangeAndUserInteractions(mCenter, &mListener, &source, &removed, &mount, &reason, &error);
            if (!source)
                break;
            mChanges.push_back({static_cast<SearchSource*>(source), removed, static_cast<WBDisconnectReason>(reason),
                                error, mount});
        }
    }
    // Pumps until the condition holds; false after the limit.
    bool PumpUntil(const std::function<bool()>& condition, double seconds = kClientWaitSeconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            Pump();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            CThread::Sleep(0.01);
        }
    }
    const std::vector<SourceChange>& Changes() const { return mChanges; }
    // The reasons reported for a source, in order.
    std::vector<int> Reasons(const SearchSource* source) const
    {
        std::vector<int> reasons;
        for (const SourceChange& change : mChanges)
            if (change.source == source && change.reason != kWBReasonNone)
                reasons.push_back(change.reason);
        return reasons;
    }

    SearchSource* AddIndex(unsigned short port, int sourceID = 1, const std::string& host = "127.0.0.1")
    {
        return mCenter->AddQuerySource(sourceID, host, port, false, true, false, false, false, true, false, "", "index",
                                       nullptr, false);
    }

private:
    SearchCenter* mCenter;
    int mListener = 0;
    std::vector<SourceChange> mChanges;
};

// Pumps until the starter's index with that ID runs with its port and is
// logged in as administrator (it has a collection). A list can come while
// the index's launch is still going (not running yet, or running without its
// port): the starter is asked again every half second, as a user interface
// refreshes it. The index, or null after the limit.
inline SearchSource* WaitForAdministeredIndex(CenterHarness& harness, SearchSource* starter, int sourceID,
                                              double seconds = kClientWaitSeconds)
{
    auto asked = std::chrono::steady_clock::now();
    SearchSource* index = nullptr;
    const bool done = harness.PumpUntil(
        [&] {
            index = starter->FindChild(sourceID);
            if (index && index->GetRunningState() == kWBRunning && index->GetPort() != 0 &&
                index->GetCollection() != nullptr)
                return true;
            if (starter->IsLoggedIn() && std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500)) {
                WBUpdateSourceStatus(starter);
                asked = std::chrono::steady_clock::now();
            }
            return false;
        },
        seconds);
    return done ? index : nullptr;
}
