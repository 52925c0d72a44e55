#pragma once
// Another local user at an index server: a client whose connection is relayed
// by a process of nobody (from 127.0.0.1 or another loopback address) asks
// for the documents of a word before a login, tries a wrong login (a user,
// a password and a guessed local login key), and asks again. What it got is
// told in words: nothing read when the server answered each reading request
// with the login error or ended the connection.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/userrelay.h"
#include "indexer/wimbrelprotocol.h"

struct IntruderOutcome {
    bool greeted = false;  // the server answered the greeting
    int refused = 0;       // reading requests answered with the login error
    std::vector<std::string> leaks;
};

namespace intruder_detail {

// The error of a request that needs a login.
constexpr int kLoginRequired = 3000;

inline mxml_node_t* Request(const char* name, int tag)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
    XMLHelper::AddInt(element, WimbrelProtocol::tag, tag);
    return element;
}

// The reading requests of one round, tags from firstTag.
inline std::vector<mxml_node_t*> ReadingRequests(const std::string& word, int firstTag)
{
    using namespace WimbrelProtocol;
    mxml_node_t* search = Request(WimbrelProtocol::search, firstTag);
    XMLHelper::AddString(XMLHelper::AddElement(search, query), string, word, true);
    XMLHelper::AddInt(search, maxResults, 10);
    XMLHelper::AddBool(search, wantDocData, true);
    mxml_node_t* data = Request(getDocData, firstTag + 1);
    for (int i = 0; i < 4; ++i)
        XMLHelper::AddInt(data, id, i);
    mxml_node_t* content = Request(getDocContent, firstTag + 2);
    XMLHelper::AddInt(content, id, 1);
    return {search, data, content};
}

}  // namespace intruder_detail

// Probes the server on 127.0.0.1:port as nobody, connecting from
// fromAddress; record is a scratch file of the relay. Needs root.
inline IntruderOutcome ProbeAsAnotherUser(unsigned short port, const std::string& word, const std::string& record,
                                          const char* fromAddress = "127.0.0.1")
{
    using namespace WimbrelProtocol;
    using intruder_detail::kLoginRequired;
    using intruder_detail::Request;
    IntruderOutcome outcome;
    UserRelay relay(port, record, true, fromAddress);
    if (relay.Port() == 0) {
        outcome.leaks.push_back("no relay: " + relay.Error());
        return outcome;
    }
    CSSLConnection connection;
    std::vector<mxml_node_t*> requests;
    requests.push_back(Request(getIndexInfo, 1));
    for (mxml_node_t* r : intruder_detail::ReadingRequests(word, 10))
        requests.push_back(r);
    mxml_node_t* login = Request(WimbrelProtocol::login, 20);
    XMLHelper::AddString(login, user, "owner");
    XMLHelper::AddString(login, passwordHash, "0123456789abcdef");
    XMLHelper::AddString(login, localLoginKey, "guessed-key");
    requests.push_back(login);
    for (mxml_node_t* r : intruder_detail::ReadingRequests(word, 30))
        requests.push_back(r);
    size_t next = 0;
    try {
        connection.ResolveRemoteHost("127.0.0.1", relay.Port());
        connection.Connect(10);
        connection.SendData(std::string(greating) + "\n", 10);
        std::string welcome, version;
        connection.ReceiveLine(&welcome, 60, 256);
        connection.ReceiveLine(&version, 60, 256);
        outcome.greeted = welcome == greatingAnswer;
        for (; outcome.greeted && next < requests.size(); ++next) {
            const std::string name = mxmlGetElement(requests[next]);
            XMLHelper::SendXMLToConnection(&connection, 30, XMLHelper::kNoCompression, requests[next], wimbrelQuery);
            std::string header;
            connection.ReceiveLine(&header, 120, 256);
            mxml_node_t* answer = XMLHelper::ReceiveXMLFromConnection(&connection, 120, header.c_str());
            mxml_node_t* result = answer ? mxmlGetFirstChild(answer) : nullptr;
            while (result && mxmlGetType(result) != MXML_ELEMENT)
                result = mxmlGetNextSibling(result);
            int error = 0;
            if (result)
                XMLHelper::GetInt(result, WimbrelProtocol::error, error);
            bool logged = false;
            if (name == WimbrelProtocol::login) {
                if (result && XMLHelper::GetBool(result, WimbrelProtocol::logged, logged) && logged)
                    outcome.leaks.push_back("the wrong login was accepted");
            } else if (name != getIndexInfo) {
                const bool data = result && (XMLHelper::GetElement(result, document) ||
                                             XMLHelper::GetElement(result, WimbrelProtocol::content));
                // Only the login error refuses: any other answer was read from the index.
                if (error != kLoginRequired || data)
                    outcome.leaks.push_back(name + " (tag " + std::to_string(next) + ") answered with error " +
                                            std::to_string(error) + (data ? " and data" : ""));
                else
                    ++outcome.refused;
            }
            if (answer)
                mxmlDelete(answer);
        }
    } catch (...) {
        // The server ended the connection: what was not asked was not read.
    }
    for (mxml_node_t* unsent : requests)
        if (unsent)
            mxmlDelete(unsent);
    return outcome;
}

// The first TCP port a process listens on over IPv4 (as `ss -ltnp` shows it),
// 0 when none: its socket inodes matched in the kernel's table.
inline unsigned short ListeningPortOf(int pid)
{
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* folder = opendir(fds.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            char target[256];
            const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string link(target, static_cast<size_t>(n));
            if (link.compare(0, 8, "socket:[") == 0)
                inodes.insert(link.substr(8, link.size() - 9));
        }
        closedir(folder);
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && inodes.count(inode)) {
            const size_t colon = local.find(':');
            if (colon != std::string::npos)
                return static_cast<unsigned short>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return 0;
}

// Expects another user to read nothing of the server on port, over loopback
// and from a second loopback address; over loopback (and from the second
// address too when the server takes other machines) every reading request
// must have reached the server and been refused.
inline void ExpectAnotherUserReadsNothing(unsigned short port, const std::string& word, const std::string& record,
                                          bool takesOtherMachines)
{
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        const IntruderOutcome probe = ProbeAsAnotherUser(port, word, record, from);
        EXPECT_TRUE(probe.leaks.empty()) << from << ": " << ::testing::PrintToString(probe.leaks);
        if (takesOtherMachines || std::string(from) == "127.0.0.1") {
            EXPECT_TRUE(probe.greeted) << from;
            EXPECT_EQ(probe.refused, 6) << from << ": every reading request reached the server and was refused";
        }
    }
}
