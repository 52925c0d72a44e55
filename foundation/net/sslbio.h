#pragma once
// The "ovra BIO": an OpenSSL transport over a CNetConnection, so that TLS
// records travel through the connection's own sends and receives (with
// their time-outs and cancellation). It never lets an exception into the
// library: a failing send or receive reaches it as 0 bytes, and the failure
// is kept for the caller to raise once the library call has returned.

#include <exception>

struct bio_st;
struct bio_method_st;
class CNetConnection;

inline constexpr int kOvraBIOType = 0x0415;
// Controls of the ovra BIO. The time-out (seconds, 0 none) applies to each
// send, and to all the receives of one library call together: records
// without data (key updates) that keep a read going do not restart it.
inline constexpr int kOvraBIOSetTimeout = 40;
inline constexpr int kOvraBIOAttach = 104;
inline constexpr int kOvraBIOIsAttached = 105;

const bio_method_st* BIO_s_ovra();

// A new ovra BIO carrying `connection` (not owned).
bio_st* NewOvraBIO(CNetConnection* connection);
// Takes the failure the transport kept, if any (null otherwise).
std::exception_ptr TakeOvraBIOFailure(bio_st* bio);
