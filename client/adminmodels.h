#pragma once
// Collection and Server: the administration models of an index and of a
// starter, alive exactly as long as their source's administrator login.
// Here in their least form: they keep the results of administration
// commands until the client takes them (by tag or in order of arrival), and
// the server matches launch results to the index sources they launched.
//
// Ownership: a model owns the result elements it keeps. Client thread only.

#include <mxml.h>

#include <deque>

class SearchSource;

class AdminResultQueue {
public:
    AdminResultQueue() = default;
    ~AdminResultQueue();
    AdminResultQueue(const AdminResultQueue&) = delete;
    AdminResultQueue& operator=(const AdminResultQueue&) = delete;

    void Put(mxml_node_t* result) { mResults.push_back(result); }
    // The result with that tag (0: the oldest), which then belongs to the
    // caller; null when none is there.
    mxml_node_t* Take(int tag);
    size_t Count() const { return mResults.size(); }

private:
    std::deque<mxml_node_t*> mResults;
};

class Collection {
public:
    explicit Collection(SearchSource* source) : mSource(source) {}

    // Keeps a "Result" element of the index server (takes it).
    void ReceivedAdminCommandResult(mxml_node_t* result) { mResults.Put(result); }
    AdminResultQueue& Results() { return mResults; }
    SearchSource* Source() const { return mSource; }

private:
    SearchSource* mSource;
    AdminResultQueue mResults;
};

class Server {
public:
    struct LaunchCommand {
        int tag;
        int sourceID;
    };
    struct RequestLogsCommand {
        int tag;
        int sourceID;
    };

    explicit Server(SearchSource* source) : mSource(source) {}

    void AddLaunchCommand(int tag, int sourceID) { mLaunches.push_back({tag, sourceID}); }
    void AddRequestLogsCommand(int tag, int sourceID) { mLogRequests.push_back({tag, sourceID}); }
    // Keeps a "Result" element of the starter (takes it); a launch result
    // that reports a failure marks its index source as failed to launch.
    void ReceivedAdminCommandResult(mxml_node_t* result);
    AdminResultQueue& Results() { return mResults; }
    SearchSource* Source() const { return mSource; }

private:
    SearchSource* mSource;
    std::deque<LaunchCommand> mLaunches;
    std::deque<RequestLogsCommand> mLogRequests;
    AdminResultQueue mResults;
};

// The client's error for a starter's launch error.
int LaunchErrorCode(int starterError);
