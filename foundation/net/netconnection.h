#pragma once
// CNetConnection: a TCP connection, client or listening, as every program of
// the system uses it. It forwards each operation to its platform
// implementation (CBasicNetIntf), which it owns.
//
// Threads: one thread may send while another receives; CancelCurrentOperation
// (or Disconnect) from a third thread makes a blocked Connect, receive or
// WaitClientConnection fail with what 7 (aborted). The look-ahead buffer of
// the receiving side is not locked.
//
// Time-outs are whole seconds, 0 meaning none. A receive fails with what 1
// when the whole call has not completed within its time-out; a send fails
// with what 1 when the peer takes nothing for that long.
//
// Failures: ContextualException("NetC", what, when, system error number).

#include <string>
#include <vector>

#include "foundation/net/basicnetintf.h"

// What numbers of "NetC" failures.
inline constexpr int kNetWhatTimedOut = 1;
inline constexpr int kNetWhatNotAvailable = 2;   // address not available, host not found
inline constexpr int kNetWhatInterrupted = 4;
inline constexpr int kNetWhatRefused = 5;        // refused, address in use, access denied
inline constexpr int kNetWhatAborted = 7;        // aborted, or cut by a cancel
inline constexpr int kNetWhatUnreachable = 8;
inline constexpr int kNetWhatClosed = 9;         // closed by the peer
inline constexpr int kNetWhatOther = 100;

// When numbers of "NetC" failures.
inline constexpr int kNetWhenResolve = 2;        // resolution, address queries, socket creation
inline constexpr int kNetWhenConnect = 3;        // connecting, listening, accepting
inline constexpr int kNetWhenDisconnect = 4;
inline constexpr int kNetWhenSend = 5;
inline constexpr int kNetWhenReceive = 6;

// The what number of a system error number.
int NetWhatFromError(int err);
// Whether a system error number says that the process or the system has no
// descriptor, buffer or memory left for a socket: a state that passes once
// others are freed. Defined by each system's netintf.cpp.
bool IsSocketResourceShortage(int err);
// Throws ContextualException("NetC", NetWhatFromError(err), when, err).
[[noreturn]] void ThrowNetException(int err, int when);

class CNetConnection {
public:
    CNetConnection();
    virtual ~CNetConnection();

    CNetConnection(const CNetConnection&) = delete;
    CNetConnection& operator=(const CNetConnection&) = delete;

    // Forwarded only when thread is not null.
    virtual void CancelCurrentOperation(const CThread* thread);
    virtual void ResolveRemoteHost(const std::string& host, unsigned short port);
    virtual void GetLocalHostName(std::string* name);
    virtual void GetLocalHostAddr(std::string* address);
    virtual void GetLocalHostAddresses(std::vector<std::string>* addresses);
    // Whether host's address is one of this machine's; false on any failure.
    virtual bool IsLocalHost(const std::string& host);
    // Whether the peer of an accepted connection is this machine.
    virtual bool IsLocalHost();
    virtual void GetHostAddr(const std::string* host, std::string* address);
    // Connects to the first resolved address that accepts.
    virtual void Connect(unsigned int timeout);
    virtual void Disconnect();
    // Listens on the first free port of [firstPort, lastPort], on 127.0.0.1
    // or on any address; returns the port.
    virtual unsigned short SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                         int backlog);
    // Blocks until a client connects; the new connection belongs to the caller.
    // Null when none came within timeout seconds (0: waits without end).
    virtual CNetConnection* WaitClientConnection(unsigned int timeout = 0);
    virtual void GetPeerHost(std::string* host, unsigned short& port);
    // This end of the connected socket (numeric address, port); empty and 0
    // when not connected.
    virtual void GetLocalEnd(std::string* host, unsigned short& port);
    // Sends the whole block; returns its length.
    virtual unsigned int SendData(const char* data, unsigned int length, unsigned int timeout);
    virtual unsigned int SendData(const std::string& data, unsigned int timeout);
    // Reads exactly `length` bytes; fewer only when the peer closed after
    // some arrived (`length` then holds the count).
    virtual void ReceiveData(char* data, unsigned int& length, unsigned int timeout);
    // Reads through a line feed, at most `length` bytes; true when the line
    // is complete. `length` returns the count.
    virtual bool ReceiveLine(char* data, unsigned int& length, unsigned int timeout);
    // One line without its line-end characters, cut (without error) at
    // maxLength + 2 bytes when maxLength is not 0; the time-out covers the
    // whole line.
    virtual void ReceiveLine(std::string* line, unsigned int timeout, unsigned int maxLength);
    virtual unsigned int GetAmountUnread();
    virtual int GetStatus();
    // Whether a receive would not wait: data, or the peer's end, arrived.
    // Throws when not connected.
    virtual bool HasInput();

protected:
    // Takes an implementation already made (an accepted socket); null for
    // a subclass that overrides every operation.
    explicit CNetConnection(CBasicNetIntf* imp);

    CBasicNetIntf* mImp;
};
