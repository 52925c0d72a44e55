#pragma once
// WBStarterManager: the protocol manager of one starter source. It reads the
// starter's public information, logs in, turns the starter's list of indexes
// into index sources (each with its own index-server connection), launches
// stopped indexes, asks for index logs and sends administration commands,
// whose results go to the source's Server model.
//
// A user's (not an administrator's) connection ends once it has delivered
// the source list. An index inherits the starter's login only when it lies
// on the starter's own host.
//
// Threads: the client thread only.

#include <string>
#include <vector>

#include "client/protocolmanager.h"

class SearchCenter;
class SearchSource;

class WBStarterManager : public WBProtocolManager {
public:
    WBStarterManager(SearchCenter* center, SearchSource* source, const std::string& host, int port);
    ~WBStarterManager() override { EndThreads(); }

    void Connect() override;
    void Disconnect() override;
    void HasDisconnected() override;
    void ProcessXMLResult(mxml_node_t* root) override;

    virtual int SendAdminCommand(const char* name);
    virtual int SendAdminCommand(const char* name, mxml_node_t* element);
    virtual int SendAdminCommand(const char* name, const std::vector<mxml_node_t*>& elements);

    void SetLoginState(bool loggedIn, bool administrator);
    void SetLaunchSourcesOnConnect(bool launch, bool rebuild);
    void GetPublicInfos();
    // Sends the source's login once its server passed the identity checks
    // (see SearchSource::CheckServerIdentity).
    void SendLogin();
    void Login(const std::string& user, const std::string& password, const std::string& localLoginKey,
               bool administrator, bool forceAdministrator);
    void GetSources();
    void LaunchSource(bool rebuild, int sourceID, bool enableAutoLaunch);
    int RequestSourceLogs(int sourceID, int truncateSize);
    bool GetSourceAutoLaunch(int sourceID) const;
    void SetSourceAutoLaunch(int sourceID, bool on);

    bool IsLoggedIn() const { return mLoggedIn; }
    bool IsAdministrator() const { return mAdministrator; }
    bool PublicInfosReceived() const { return mPublicInfosReceived; }
    // The number of indexes the starter's last list held; -1 before its first.
    int ListedIndexCount() const { return mSourcesReceived ? mListedIndexes : -1; }
    int GetStarterID() const { return mStarterID; }
    const std::string& GetName() const { return mName; }
    const std::string& GetSoftwareVersion() const { return mSoftwareVersion; }
    const std::string& GetSoftwareBuildNumber() const { return mSoftwareBuildNumber; }
    const std::string& GetChallengeKey() const { return mChallengeKey; }

    void ReceivePublicInfos(mxml_node_t* root);
    void ReceiveLogin(mxml_node_t* root);
    void ReceiveSources(mxml_node_t* root);

protected:
    WBProtocolClient* NewThread() override;

private:
    void AdminResults(mxml_node_t* root);
    // Whether an index listed at host lies on the starter's own host.
    bool OnStarterHost(const std::string& host, bool local) const;

    SearchCenter* mSearchCenter;
    SearchSource* mSource;
    bool mPublicInfosReceived = false;
    int mStarterID = 0;
    std::string mName;
    bool mLoggedIn = false;
    bool mAdministrator = false;
    bool mSourcesReceived = false;
    int mListedIndexes = 0;
    bool mLaunchSourcesOnConnect = false;
    bool mRebuildOnLaunch = false;
    std::string mSoftwareVersion;
    std::string mSoftwareBuildNumber;
    std::string mChallengeKey;
};

// The disconnect reason of a refused starter login.
WBDisconnectReason StarterLoginErrorReason(int error);
