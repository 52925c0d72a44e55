/*
 * Lets OpenSSL read and write through a CNetConnection by way of a custom BIO. NewOvraBIO creates
 * the BIO and attaches the connection; the library then calls OvraRead and OvraWrite, which use
 * the connection and time-out kept in OvraState. An exception must not unwind through the
 * library's C code, so it is stored there and the call returns 0. After a failed library call,
 * TakeOvraBIOFailure hands the exception back to the caller.
 */
#include "foundation/net/sslbio.h"

#include <openssl/bio.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"

namespace {

struct OvraState {
    CNetConnection* connection = nullptr;
    unsigned int timeout = 0;
    // When the receives of the current library call are given up (with a
    // time-out).
    std::chrono::steady_clock::time_point readEnd;
    std::exception_ptr failure;
};

// The seconds left to the receives of the current call (0: no time-out).
unsigned int ReadSecondsLeft(const OvraState& state)
{
    if (state.timeout == 0)
        return 0;
    // Rounded up so that a part of a second does not become 0, which means no time-out. With 10
    // seconds set, a read starting 7.5 seconds later gets 3, and one starting after 10 throws.
    const auto left = std::chrono::ceil<std::chrono::seconds>(state.readEnd - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        throw ContextualException(kClassNet, kNetWhatTimedOut, kNetWhenReceive, ETIMEDOUT);
    return static_cast<unsigned int>(left.count());
}

OvraState* StateOf(BIO* bio)
{
    return static_cast<OvraState*>(BIO_get_data(bio));
}

int OvraWrite(BIO* bio, const char* data, int length)
{
    // With the retry flags clear, the library takes a 0 result as a failure or an end, not as a
    // reason to try again.
    BIO_clear_retry_flags(bio);
    OvraState* state = StateOf(bio);
    if (!state || !BIO_get_init(bio) || length <= 0)
        return 0;
    try {
        state->connection->SendData(data, static_cast<unsigned int>(length), state->timeout);
        return length;
    } catch (...) {
        // Replaces a failure not yet taken, so the latest one is kept.
        state->failure = std::current_exception();
        return 0;
    }
}

int OvraRead(BIO* bio, char* data, int length)
{
    BIO_clear_retry_flags(bio);
    OvraState* state = StateOf(bio);
    if (!state || !BIO_get_init(bio) || length <= 0)
        return 0;
    try {
        unsigned int count = static_cast<unsigned int>(length);
        state->connection->ReceiveData(data, count, ReadSecondsLeft(*state));
        return static_cast<int>(count);
    } catch (...) {
        state->failure = std::current_exception();
        return 0;
    }
}

int OvraPuts(BIO* bio, const char* text)
{
    return OvraWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long OvraCtrl(BIO* bio, int command, long number, void* pointer)
{
    OvraState* state = StateOf(bio);
    switch (command) {
    case kOvraBIOAttach:
        state->connection = static_cast<CNetConnection*>(pointer);
        // No time-out applies until kOvraBIOSetTimeout is given.
        state->timeout = 0;
        state->failure = nullptr;
        BIO_set_shutdown(bio, static_cast<int>(number));
        BIO_set_init(bio, 1);
        return 1;
    case kOvraBIOIsAttached:
        return BIO_get_init(bio) ? 1 : -1;
    case kOvraBIOSetTimeout:
        if (BIO_get_init(bio)) {
            state->timeout = number > 0 ? static_cast<unsigned int>(number) : 0;
            // Starts the deadline that later reads share, so this command is needed before each
            // library call. Writes do not use it: each gets the full time-out.
            state->readEnd = std::chrono::steady_clock::now() + std::chrono::seconds(state->timeout);
        }
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, static_cast<int>(number));
        return 1;
    // Writes go straight to the connection, so nothing waits to be flushed, but the handshake
    // fails unless a flush returns a positive value.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int OvraCreate(BIO* bio)
{
    BIO_set_data(bio, new OvraState);
    // Reads and writes return 0 until kOvraBIOAttach sets this to 1.
    BIO_set_init(bio, 0);
    return 1;
}

int OvraDestroy(BIO* bio)
{
    // The connection belongs to the caller; only our record goes.
    delete StateOf(bio);
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

BIO_METHOD* MakeMethod()
{
    BIO_METHOD* method = BIO_meth_new(kOvraBIOType, "ovra BIO");
    BIO_meth_set_write(method, OvraWrite);
    BIO_meth_set_read(method, OvraRead);
    BIO_meth_set_puts(method, OvraPuts);
    BIO_meth_set_ctrl(method, OvraCtrl);
    BIO_meth_set_create(method, OvraCreate);
    BIO_meth_set_destroy(method, OvraDestroy);
    return method;
}

}  // namespace

const BIO_METHOD* BIO_s_ovra()
{
    // Built once, on first use, even with several threads calling, and shared by every BIO of this
    // kind.
    static BIO_METHOD* const method = MakeMethod();
    return method;
}

BIO* NewOvraBIO(CNetConnection* connection)
{
    BIO* bio = BIO_new(BIO_s_ovra());
    if (bio)
        BIO_ctrl(bio, kOvraBIOAttach, BIO_NOCLOSE, connection);
    return bio;
}

std::exception_ptr TakeOvraBIOFailure(BIO* bio)
{
    OvraState* state = bio ? StateOf(bio) : nullptr;
    if (!state)
        return nullptr;
    std::exception_ptr failure = state->failure;
    // Cleared so that the same failure is not reported again after a later call.
    state->failure = nullptr;
    return failure;
}
