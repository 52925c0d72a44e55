/*
 * Keeps and prints the chain of failure records that builds up while an exception passes through
 * the components. A HierarchicalException holds a vector of levels, oldest first; its filling
 * constructors, its copies and the ustring overload all end in the std::string AddLevel, so one
 * rule decides which repeats are dropped. The guard templates in the header use
 * StandardExceptionWhat to number a standard exception and AddLevel to name the component, and
 * FindLevel and FormatHierarchicalException then read the levels in that order.
 */
#include "foundation/core/exceptions.h"

#include <cstdio>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

// Shifts by 24, 16, 8 and 0 take the bytes from the top down, and bits above the low 32 are
// ignored: 0x66696C65 gives 0x66, 0x69, 0x6C, 0x65, which is "file".
std::string ClassCodeString(unsigned long classCode)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((classCode >> (24 - 8 * i)) & 0xFF);
    return s;
}

ContextualException::ContextualException(unsigned long classCode, int what, int when, long err)
    : mClassCode(classCode), mWhat(what), mWhen(when), mErr(err)
{
}

ContextualException::~ContextualException() = default;

HierarchicalException::HierarchicalException() = default;

HierarchicalException::HierarchicalException(unsigned long classCode, long what, long when, long err,
                                             const std::string* name)
{
    AddLevel(classCode, what, when, err, name);
}

HierarchicalException::HierarchicalException(unsigned long classCode, long what, long when, long err,
                                             const ustring* name)
{
    AddLevel(classCode, what, when, err, name);
}

HierarchicalException::HierarchicalException(const HierarchicalException& other) : std::exception(other)
{
    // These levels already passed the repeat test against the level before them, so replaying them
    // in order drops none and indices stay the same.
    for (const Level& level : other.mLevels)
        AddLevel(level.classCode, level.what, level.when, level.err, &level.name);
}

HierarchicalException& HierarchicalException::operator=(const HierarchicalException& other)
{
    if (this == &other)
        return *this;
    std::vector<Level> levels = other.mLevels;  // other may be a level of ours
    mLevels.clear();
    for (const Level& level : levels)
        AddLevel(level.classCode, level.what, level.when, level.err, &level.name);
    return *this;
}

HierarchicalException::~HierarchicalException() = default;

void HierarchicalException::AddLevel(unsigned long classCode, long what, long when, long err,
                                     const std::string* name)
{
    if (!mLevels.empty()) {
        const Level& top = mLevels.back();
        // A repeat loses its err and name too. Over a top of (file, 3, 2) a guard's (file, 100, 2)
        // adds nothing, but (file, 3, 2) over (file, 100, 2) is pushed.
        if (top.classCode == classCode && top.when == when && (top.what == what || what == kWhatOther))
            return;
    }
    mLevels.push_back(Level{classCode, what, when, err, name ? *name : std::string()});
}

void HierarchicalException::AddLevel(unsigned long classCode, long what, long when, long err,
                                     const ustring* name)
{
    std::string narrow;
    if (name) {
        narrow.reserve(name->size());
        for (unsigned short unit : *name)
            narrow.push_back(unit >= 128 ? '?' : static_cast<char>(unit));
    }
    // A null name stays null, and the std::string pointer type selects the other overload, which
    // stores an empty name.
    AddLevel(classCode, what, when, err, name ? &narrow : static_cast<const std::string*>(nullptr));
}

bool HierarchicalException::FindLevel(unsigned long classCode, long what, long when, long err, long* index) const
{
    for (size_t i = 0; i < mLevels.size(); ++i) {
        const Level& level = mLevels[i];
        // Zero keys match anything, so an err of 0 cannot be searched for, and four zero keys find
        // level 0 of a non-empty chain.
        if ((classCode == 0 || level.classCode == classCode) && (what == 0 || level.what == what) &&
            (when == 0 || level.when == when) && (err == 0 || level.err == err)) {
            if (index)
                *index = static_cast<long>(i);
            return true;
        }
    }
    return false;
}

int StandardExceptionWhat(const std::exception& e)
{
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return 1;
    if (dynamic_cast<const std::bad_cast*>(&e))
        return 2;
    if (dynamic_cast<const std::bad_exception*>(&e))
        return 3;
    if (dynamic_cast<const std::bad_typeid*>(&e))
        return 4;
    // ios_base::failure is a runtime_error: test it first.
    if (dynamic_cast<const std::ios_base::failure*>(&e))
        return 5;
    // Derived types match as well: std::out_of_range and std::length_error both give 6.
    if (dynamic_cast<const std::logic_error*>(&e))
        return 6;
    if (dynamic_cast<const std::runtime_error*>(&e))
        return 7;
    return 8;
}

std::string FormatHierarchicalException(const HierarchicalException& e, const char* where)
{
    std::string text = where ? "### HIERARCHICAL EXCEPTION CAUGHT in " + std::string(where) + " ###\n"
                             : std::string("### HIERARCHICAL EXCEPTION CAUGHT ###\n");
    for (const HierarchicalException::Level& level : e.Levels()) {
        char line[160];
        // Three numbers of at most 20 characters fit the buffer with the labels; the name has no
        // length limit, so it is appended separately.
        std::snprintf(line, sizeof line, "    class=%s, what=%ld, when=%ld, err=%ld, name=",
                      ClassCodeString(level.classCode).c_str(), static_cast<long>(level.what),
                      static_cast<long>(level.when), static_cast<long>(level.err));
        text += line;
        text += level.name;
        text += '\n';
    }
    return text;
}

std::string FormatUnknownException(const char* where)
{
    return where ? "### UNKNOWN EXCEPTION CAUGHT in " + std::string(where) + " ###\n"
                 : std::string("### UNKNOWN EXCEPTION CAUGHT ###\n");
}
