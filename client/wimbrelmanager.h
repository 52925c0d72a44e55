#pragma once
// WBWimbrelManager: the protocol manager of one index source. Builds every
// request to an index server (index info, login, search, document data and
// content, ping, administration) and parses the replies: it logs in once the
// index info has arrived, maps login errors to disconnect reasons and hands
// hits, document data and content to its query delegate.
//
// Requests other than the index info and the login wait until the
// connection is logged in; when the client ended an idle connection, a new
// request connects again and is sent once logged in, and so is one made
// while that end was on its way. Requests still waiting when a login fails
// are dropped.
//
// Threads: the client thread only (requests from C API calls, replies from
// Poll).

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/protocolmanager.h"
#include "foundation/core/ustring.h"

class SearchSource;
class SearchCenter;

// One search criterion.
struct WBQuery {
    std::string string;
    unsigned int fields = 0;
    int searchOperator = 0;  // 0 to 6; 6 is a proximity search
    int proximity = 0;
};

inline constexpr int kSearchOperatorProximity = 6;
inline constexpr int kIndexPathPosix = 0;
inline constexpr int kIndexPathWindows = 1;

// Location keys of the result store.
inline constexpr char kLocationNetwork[] = "!WBCategoryKind!Location!Network!";
inline constexpr char kLocationUserAccount[] = "!WBCategoryKind!Location!UserAccount!";
inline constexpr char kLocationLocalMachine[] = "!WBCategoryKind!Location!LocalMachine!";

// Search errors a client sees.
inline constexpr int kWBErrorNone = 0;
inline constexpr int kWBErrorSearchFailed = 200;
inline constexpr int kWBErrorNoLocations = 201;
// The index server found the query too broad (its search error 3).
inline constexpr int kWBErrorQueryTooBroad = 202;
// The index was found damaged and is being rebuilt: it cannot be searched
// until then (its search error 6).
inline constexpr int kWBErrorIndexRebuilding = 203;
// The query has no word to find (its search error 7).
inline constexpr int kWBErrorNothingToFind = 204;
inline constexpr int kWBErrorOther = 999;

class WBWimbrelManager;

class WBQueryDelegate {
public:
    struct RankedDoc {
        int id = 0;
        float rank = 0;
    };
    struct DocData {
        std::string path;
        int64_t dateModified = 0;
        int64_t size = 0;
        std::string host;
        std::string account;
        std::string locationType;
        std::string database;
        uint16_t itemType = 0;
        std::string title;
        std::string displayName;
        std::string author;
        bool visible = true;
        std::string language;
        std::string tags;
        int32_t label = 0;
    };

    virtual ~WBQueryDelegate() = default;
    virtual void WillReceiveMatches(WBWimbrelManager* manager, int tag) = 0;
    virtual void ReceiveMatch(const RankedDoc* doc, const DocData* data) = 0;
    virtual void DidReceiveMatches(int lowRelevanceCount, int error) = 0;
    // firstDocumentID is -1 when the reply holds no document with data.
    virtual void WillReceiveDocData(WBWimbrelManager* manager, int tag, int firstDocumentID) = 0;
    virtual void ReceiveDocData(int index, int documentID, const DocData& data) = 0;
    // error: the reply's error (kWBError...), 0 when the index answered.
    virtual void DidReceiveDocData(int count, int error) = 0;
    virtual void ReceiveDocContent(WBWimbrelManager* manager, int tag, const std::string& content,
                                   const std::string& title, const std::string& displayName,
                                   const std::string& people, const std::string& keywords,
                                   const std::string& otherMetadata, const std::string& tags) = 0;
};

// One FoundDocuments answer read a child element at a time, in order (on
// the connection thread while the reply is parsed, or from a whole tree),
// then delivered to a query delegate as the elements come: each Tag
// announces matches, a Document after a Tag is a match (with its data when
// complete), DefaultData gives the location of the documents after it.
class WBFoundDocumentsReader {
public:
    explicit WBFoundDocumentsReader(WBWimbrelManager& manager, const std::string& host);
    void Read(mxml_node_t* child);
    void Deliver(WBQueryDelegate* delegate);
    // The reader holding what was taken from a list, or null.
    static WBFoundDocumentsReader* Taken(mxml_node_t* list);

private:
    friend class WBFoundDocumentsTaker;
    // A tag entry, or a match with the index of its data (-1 for none), the
    // DefaultData in force and the location fields the document gave itself.
    struct Entry {
        int tag;
        WBQueryDelegate::RankedDoc doc;
        int32_t data;
        int32_t defaults = 0;
        unsigned ownLocation = 0;
    };
    static constexpr int32_t kTagEntry = -2;
    static constexpr unsigned kOwnHost = 1, kOwnAccount = 2, kOwnLocationType = 4, kOwnDatabase = 8;

    WBWimbrelManager& mManager;
    // The location of a DefaultData; fields a later one leaves out are
    // shared with the one before, never copied.
    struct Location {
        std::shared_ptr<const std::string> host, account, locationType, database;
        uint16_t itemType = 0;
    };
    // Each DefaultData once, the last in force: documents take its location
    // when delivered, so a long one is never copied into every document.
    std::vector<Location> mDefaults;
    bool mTagSeen = false;
    int mError = 0;
    int mLowRelevance = 0;
    std::vector<Entry> mEntries;
    std::vector<WBQueryDelegate::DocData> mData;
};

// Takes the children of a reply's FoundDocuments into one reader, kept in
// the list as a custom node, so that the documents never stand as a tree.
class WBFoundDocumentsTaker : public XMLRecordTaker {
public:
    WBFoundDocumentsTaker(WBWimbrelManager& manager, const std::string& host) : mManager(manager), mHost(host) {}
    bool Take(mxml_node_t* list, mxml_node_t* record) override;

private:
    WBWimbrelManager& mManager;
    const std::string mHost;
};

class WBWimbrelManager : public WBProtocolManager {
public:
    using RankedDoc = WBQueryDelegate::RankedDoc;
    using DocData = WBQueryDelegate::DocData;

    WBWimbrelManager(SearchSource* source, WBQueryDelegate* queryDelegate, const std::string& host, int port);
    ~WBWimbrelManager() override;

    void Connect() override;
    void Disconnect() override;
    void HasDisconnected() override;
    void ProcessXMLResult(mxml_node_t* root) override;

    // These two read only their arguments: they also run on the connection
    // thread, which reads found documents while they arrive.
    virtual void ExtractAllLocationData(mxml_node_t* element, DocData& data);
    virtual void RearrangeLocationData(DocData& data);
    virtual int GetIndexPathType() const { return mIndexPathType; }
    virtual const ustring& GetIndexSharedRoot() const { return mSharedRoot; }
    virtual const std::string& GetIndexSharedVolumeName() const { return mSharedVolumeName; }
    virtual const std::string& GetIndexSharedVolumeURL() const { return mSharedVolumeURL; }
    virtual int SendAdminCommand(const char* name);
    virtual int SendAdminCommand(const char* name, mxml_node_t* element);
    virtual int SendAdminCommand(const char* name, const std::vector<mxml_node_t*>& elements);

    int GetIndexInfo();
    // Sends the source's login once its server passed the identity checks
    // (see SearchSource::CheckServerIdentity).
    void SendLogin();
    void Login(const std::string& user, const std::string& password, const std::string& localLoginKey,
               bool administrator, bool forceAdministrator);
    // The request's tag (also through *tag); 0 when nothing was sent (no query).
    int Search(const std::vector<WBQuery>& queries, int maxResults, bool wantDocData, int* tag);
    int GetDocData(const std::vector<int>& documentIDs);
    int GetDocContent(int documentID);
    int Ping();
    void SetQuitOnDisconnect();

    void SetLoginState(bool loggedIn, bool administrator);
    bool IsLoggedIn() const { return mLoggedIn; }
    bool IsAdministrator() const { return mAdministrator; }
    int GetLastSearchTag() const { return mLastSearchTag; }
    const std::string& GetChallengeKey() const { return mChallengeKey; }
    // Requests waiting for the login.
    size_t WaitingRequests() const { return mWaiting.size(); }

    void ProcessIndexInfo(mxml_node_t* element);
    void ProcessLogin(mxml_node_t* element);
    void ProcessFoundDocuments(mxml_node_t* element);
    void ProcessDocumentsData(mxml_node_t* element);
    void ProcessDocumentContent(mxml_node_t* element);

protected:
    WBProtocolClient* NewThread() override;

private:
    // Sends a request that needs the login, or keeps it until then.
    void SendWhenLoggedIn(mxml_node_t* root);
    int QueueTagged(const char* rootName, mxml_node_t* element);
    void DropWaiting();
    // At the end of a connection the client ended for idleness: the
    // requests still queued join those waiting for the next login.
    void KeepUnsentQueries();
    void AdminResults(mxml_node_t* root);

    SearchSource* mSource;
    WBQueryDelegate* mQueryDelegate;
    int mLastSearchTag = 0;
    int mIndexPathType = kIndexPathPosix;
    ustring mSharedRoot;
    std::string mSharedVolumeName;
    std::string mSharedVolumeURL;
    bool mLoggedIn = false;
    bool mAdministrator = false;
    std::string mChallengeKey;
    std::deque<mxml_node_t*> mWaiting;
};

// The disconnect reason of a refused index-server login.
WBDisconnectReason IndexLoginErrorReason(int error);
