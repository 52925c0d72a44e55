#pragma once
// Failures travel as exceptions. A ContextualException is thrown where the
// failure happens (component class code, what, when, error number); the first
// guard that sees it turns it into a HierarchicalException, and each component
// it passes through adds a level naming itself and its operation.
//
// Exception objects are plain values: copy them to hand them to another thread.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"

// Four ASCII characters packed with the first one in the most significant byte.
constexpr unsigned long MakeClassCode(const char (&code)[5])
{
    return (static_cast<unsigned long>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<unsigned long>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<unsigned long>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<unsigned long>(static_cast<unsigned char>(code[3]));
}

// Class codes of the system's components.
inline constexpr unsigned long kClassStd = MakeClassCode("std ");
inline constexpr unsigned long kClassFile = MakeClassCode("file");
inline constexpr unsigned long kClassThread = MakeClassCode("thre");
inline constexpr unsigned long kClassNet = MakeClassCode("NetC");
inline constexpr unsigned long kClassSSL = MakeClassCode("SSL ");
inline constexpr unsigned long kClassXML = MakeClassCode("XMLh");
inline constexpr unsigned long kClassCache = MakeClassCode("Cach");
inline constexpr unsigned long kClassEngine = MakeClassCode("Wmbl");
inline constexpr unsigned long kClassIndexer = MakeClassCode("Indx");
inline constexpr unsigned long kClassSettingsWatcher = MakeClassCode("SSWa");
inline constexpr unsigned long kClassListener = MakeClassCode("CLis");
inline constexpr unsigned long kClassServerSession = MakeClassCode("WSrv");
inline constexpr unsigned long kClassCrawlerSender = MakeClassCode("CCSn");
inline constexpr unsigned long kClassCrawlerReceiver = MakeClassCode("CRRe");

// What number of a failure of another kind, or of a called component.
inline constexpr long kWhatOther = 100;
// When number of a standard exception mapped by the guard.
inline constexpr long kWhenStandard = 100;

// The four characters of a class code, most significant byte first.
std::string ClassCodeString(unsigned long classCode);

class ContextualException : public std::exception {
public:
    ContextualException(unsigned long classCode, int what, int when, long err);
    virtual ~ContextualException();

    unsigned long mClassCode;
    int32_t mWhat;
    int32_t mWhen;
    int64_t mErr;
};

class HierarchicalException : public std::exception {
public:
    struct Level {
        unsigned long classCode;
        int64_t what;
        int64_t when;
        int64_t err;
        std::string name;
    };

    HierarchicalException();
    HierarchicalException(unsigned long classCode, long what, long when, long err, const std::string* name);
    HierarchicalException(unsigned long classCode, long what, long when, long err, const ustring* name);
    HierarchicalException(const HierarchicalException& other);
    HierarchicalException& operator=(const HierarchicalException& other);
    virtual ~HierarchicalException();

    // Pushes a level on top, unless the top level has the same class code and
    // when number and either the same what number or the new what is 100.
    void AddLevel(unsigned long classCode, long what, long when, long err, const std::string* name);
    // Units of 128 or more become "?", others their low byte.
    void AddLevel(unsigned long classCode, long what, long when, long err, const ustring* name);

    // First level (from the one nearest the failure) whose fields equal every
    // non-zero key; its index goes to *index when index is not null.
    bool FindLevel(unsigned long classCode, long what, long when, long err, long* index) const;

    const std::vector<Level>& Levels() const { return mLevels; }

private:
    std::vector<Level> mLevels;
};

// What number of a standard exception: 1 bad_alloc, 2 bad_cast,
// 3 bad_exception, 4 bad_typeid, 5 ios_base::failure, 6 logic_error,
// 7 runtime_error, 8 any other.
int StandardExceptionWhat(const std::exception& e);

// The logged text of an exception: the header line, then one line a level.
// `where`, when not null, names the connection or object that caught it.
std::string FormatHierarchicalException(const HierarchicalException& e, const char* where = nullptr);
std::string FormatUnknownException(const char* where = nullptr);

// Runs body under the two inner handlers of the guard: a standard exception
// becomes a ContextualException of class "std ", and a ContextualException a
// HierarchicalException with its single level. Other types pass untouched.
template <class Body>
decltype(auto) WithHierarchicalExceptions(Body&& body)
{
    try {
        try {
            return body();
        } catch (const HierarchicalException&) {
            throw;
        } catch (const ContextualException&) {
            throw;
        } catch (const std::exception& e) {
            throw ContextualException(kClassStd, StandardExceptionWhat(e), kWhenStandard, 0);
        }
    } catch (const ContextualException& e) {
        throw HierarchicalException(e.mClassCode, e.mWhat, e.mWhen, static_cast<long>(e.mErr),
                                    static_cast<const std::string*>(nullptr));
    }
}

// The exception guard around the body of a component's public operation:
// only a HierarchicalException leaves it, topped by (classCode, 100, when, 0).
template <class Body>
decltype(auto) ExceptionGuard(unsigned long classCode, long when, Body&& body)
{
    try {
        return WithHierarchicalExceptions(std::forward<Body>(body));
    } catch (HierarchicalException& e) {
        e.AddLevel(classCode, kWhatOther, when, 0, static_cast<const std::string*>(nullptr));
        throw;
    }
}

// For entry points that must not throw: runs body under the inner handlers and
// stores a failure in *failure; returns false when body failed.
template <class Body>
bool CatchHierarchical(Body&& body, HierarchicalException& failure)
{
    try {
        WithHierarchicalExceptions(std::forward<Body>(body));
        return true;
    } catch (const HierarchicalException& e) {
        failure = e;
        return false;
    }
}
