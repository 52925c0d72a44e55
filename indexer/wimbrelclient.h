#pragma once
// A small client of the index-server protocol for developer tools and
// benchmarks, and the start of a culler as its launchers start one.
//
// WimbrelClient: greeting, then framed queries and administration commands
// built from the protocol's names; Login with a local login key, Search,
// GetIndexStatus, UpdateIndex. Failures of the connection throw; answers the
// server refuses are returned as errors.
//
// CullerLaunch: writes the params file under the indexer launch lock in the
// private runtime folder, starts culler without arguments, waits for its
// result file and stops it with SIGTERM. A culler that reports a failure (or
// ends without a result) throws CullerStartError with the failure's text.

#include <mxml.h>
#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/net/sslconnection.h"
#include "foundation/platform/launchparams.h"

class WimbrelClient {
public:
    struct Hit {
        float rank = 0;
        std::string path;
        std::string title;
    };
    struct Results {
        int error = 0;  // culler's search error, 0 when the search ran
        std::vector<Hit> hits;
        int total = 0;  // hits plus the ones MaxResults cut
    };
    struct Status {
        int status = -1;
        int itemsDone = -1;
        int itemsTotal = -1;
        int documents = -1;
        // Files added, changed and removed since the culler started (-1
        // when it does not tell).
        int filesAdded = -1;
        int filesChanged = -1;
        int filesRemoved = -1;
        int64_t lastUpdate = 0;
        // Found damaged and not yet rebuilt: its searches are refused.
        bool rebuilding = false;
    };
    // Deletes an answer tree on every path.
    struct Tree {
        explicit Tree(mxml_node_t* node) : node(node) {}
        ~Tree()
        {
            if (node)
                mxmlDelete(node);
        }
        Tree(const Tree&) = delete;
        Tree& operator=(const Tree&) = delete;
        mxml_node_t* node;
    };
    // A new request element of the given name carrying its Tag.
    static mxml_node_t* Element(const char* name, int tag);

    // Connects to 127.0.0.1:port and passes the greeting; throws when refused.
    void Open(unsigned short port, int timeoutSeconds = 30);
    // Sends one query element (consumed) and returns its answer's root (null
    // when the answer held none), which the caller deletes.
    mxml_node_t* Query(mxml_node_t* element);
    mxml_node_t* Admin(mxml_node_t* element);

    // True when the server granted administration rights for the key.
    bool Login(const std::string& localLoginKey);
    Results Search(const std::string& text, int maxResults);
    // The results of a search answer (a foundDocuments answer's document).
    static Results ParseSearchAnswer(mxml_node_t* answer);
    Status GetStatus();
    // A login, a search and the index status sent together: a session
    // answers its requests in turn, so all three answers come after one
    // wait. The status is asked whatever the login gives (a session not
    // logged in as administrator has it refused).
    struct LoggedInSearch {
        bool admin = false;
        Results results;
        bool statusGiven = false; // false: the status was refused
        Status status;
    };
    LoggedInSearch LoginSearchAndStatus(const std::string& localLoginKey, const std::string& text, int maxResults);
    // False when the server refused the command.
    bool UpdateIndex();
    // Asks for an update of every location and waits for its end, calling
    // progress with each status seen meanwhile; the status at the end. Throws
    // when culler refuses the update or stops indexing for lack of disk space.
    Status UpdateAndWait(const std::function<void(const Status&)>& progress);

    CSSLConnection& Connection() { return mConnection; }

private:
    int NextTag() { return ++mTag; }
    mxml_node_t* LoginElement(const std::string& localLoginKey);
    mxml_node_t* SearchElement(const std::string& text, int maxResults);
    void Send(mxml_node_t* element, const char* root);
    mxml_node_t* ReceiveAnswer();
    // An index status answer, read; false when it says the command was refused.
    static bool ParseStatusAnswer(mxml_node_t* answer, Status& status);

    CSSLConnection mConnection;
    int mTimeout = 30;
    int mTag = 0;
};

// Culler stopped indexing because the disk of its index is full.
struct IndexDiskFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A culler that could not start; levels: the failure it reported (none when
// it ended or hung without reporting one); ran: false when it never ran (its
// log then holds nothing of this start).
struct CullerStartError : std::runtime_error {
    CullerStartError(const std::string& text, std::vector<HierarchicalException::Level> reported = {},
                     bool wasRun = true)
        : std::runtime_error(text), levels(std::move(reported)), ran(wasRun)
    {
    }
    std::vector<HierarchicalException::Level> levels;
    bool ran;
};

// Why a program cannot be run, for errno err of access() or posix_spawn().
std::string CannotRunReason(int err);

// A readable text for a search error of culler's.
std::string SearchErrorText(int error);

// Set in the environment of a culler a CullerLaunch starts: the process ID of
// its launcher, so that another run can tell whether that launcher is gone.
inline constexpr char kCullerLauncherVariable[] = "WIMBREL_CULLER_LAUNCHER";

class CullerLaunch {
public:
    CullerLaunch() = default;
    ~CullerLaunch() { Stop(); }
    CullerLaunch(const CullerLaunch&) = delete;
    CullerLaunch& operator=(const CullerLaunch&) = delete;

    // Starts the culler program with params; the query port.
    unsigned short Start(const std::string& cullerPath, const IndexerParams& params, double timeoutSeconds = 120);
    // SIGTERM, then waits for its end; false when it had to be killed.
    bool Stop(double timeoutSeconds = 120);
    // Leaves the culler running (other clients use it): no Stop follows.
    void Release() { mPid = -1; }
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

