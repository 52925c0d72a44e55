/*
 * Turns a thrown ContextualException into numbers a test can compare; exceptions of other types
 * pass on to the caller.
 */
#include "foundation/tests/support/netloopback.h"

#include "foundation/core/exceptions.h"

std::optional<NetFailure> NetFailureOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const ContextualException& e) {
        return NetFailure{e.mClassCode, e.mWhat, e.mWhen, static_cast<long>(e.mErr)};
    }
    return std::nullopt;
}
