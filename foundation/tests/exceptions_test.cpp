/*
 * Checks HierarchicalException as a list of levels, each with a class code, a what, a when, an
 * error number and a name, where index 0 is the level added first. Stack builds such lists through
 * AddLevel, and CaughtFromGuard runs a body under ExceptionGuard with the code "XMLh" and
 * operation 2 and returns what came out. The guard tests rest on the skip rule tested before them,
 * since that rule decides whether the guard's own level is kept. Codes and log texts are written
 * out as literals, so a changed mapping or format fails here.
 */
#include "foundation/core/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace {

using Level = HierarchicalException::Level;

// The reference to an array of five takes four characters and the ending zero, so a code of
// another length does not compile; this is why "std " carries its space.
unsigned long Code(const char (&s)[5]) { return MakeClassCode(s); }

// One level without a name. The lists fill it by position, so {Code("XMLh"), 100, 2, 0} means what
// 100, when 2, err 0.
struct Key {
    unsigned long code;
    long what, when, err;
};

HierarchicalException Stack(std::initializer_list<Key> levels)
{
    // Levels go in through AddLevel, so the skip rule holds here too and a list may yield fewer
    // levels than it has keys. The cast tells the std::string form from the ustring one, which a
    // bare nullptr cannot do.
    HierarchicalException e;
    for (const Key& k : levels)
        e.AddLevel(k.code, k.what, k.when, k.err,
                   static_cast<const std::string*>(nullptr));
    return e;
}

TEST(ClassCode, PacksFirstCharacterHighAndPrintsBack)
{
    // The bytes are 73 's', 74 't', 64 'd' and 20 for the space, so the code read in hex spells
    // the text from left to right.
    EXPECT_EQ(Code("std "), 0x73746420u);
    EXPECT_EQ(ClassCodeString(Code("XMLh")), "XMLh");
}

struct SkipCase {
    Key added;
    bool pushed;
};

TEST(AddLevel, SkipRuleComparesWithTopOnly)
{
    // Each key is added over the one level {XMLh, 2, 2, 0}. It is dropped when code and when are
    // equal and its what is either 100 or the same as the one on top.
    const SkipCase cases[] = {
        {{Code("XMLh"), 100, 2, 0}, false},  // generic level over a specific one
        {{Code("XMLh"), 2, 2, 5}, false},    // same level again, error number ignored
        {{Code("XMLh"), 100, 1, 0}, true},   // other operation
        {{Code("Wmbl"), 100, 2, 0}, true},   // other component
        {{Code("XMLh"), 3, 2, 0}, true},     // other specific failure
    };
    for (const SkipCase& c : cases) {
        HierarchicalException e = Stack({{Code("XMLh"), 2, 2, 0}});
        e.AddLevel(c.added.code, c.added.what, c.added.when,
                   c.added.err, static_cast<const std::string*>(nullptr));
        EXPECT_EQ(e.Levels().size(), c.pushed ? 2u : 1u) << ClassCodeString(c.added.code) << " " << c.added.what;
    }

    // With no level on top there is nothing to compare with, so even a what of 100 is kept.
    HierarchicalException empty;
    empty.AddLevel(Code("XMLh"), 100, 2, 0, static_cast<const std::string*>(nullptr));
    EXPECT_EQ(empty.Levels().size(), 1u);

    // The last key would be dropped over the first level, but "Indx" lies on top of that one, so
    // all three stay.
    HierarchicalException deeper = Stack({{Code("Wmbl"), 7, 1, 0}, {Code("Indx"), 100, 3, 0}, {Code("Wmbl"), 100, 1, 0}});
    EXPECT_EQ(deeper.Levels().size(), 3u);
}

TEST(FindLevel, FirstMatchOfNonZeroKeys)
{
    // A zero key matches any value and the search runs from index 0. "Wmbl" alone stops at index
    // 1; with when 4 it passes that level, whose when is 1, and stops at index 2.
    HierarchicalException e = Stack({{Code("Cach"), 2, 5, 0}, {Code("Wmbl"), 100, 1, 0}, {Code("Wmbl"), 100, 4, 0}});
    long index = -1;
    EXPECT_TRUE(e.FindLevel(Code("Wmbl"), 0, 0, 0, &index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(e.FindLevel(Code("Wmbl"), 0, 4, 0, &index));
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(e.FindLevel(0, 0, 0, 0, &index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(e.FindLevel(Code("Indx"), 0, 0, 0, nullptr));

    HierarchicalException empty;
    // The preset value shows that a failed search does not write to the caller's index.
    index = 42;
    EXPECT_FALSE(empty.FindLevel(0, 0, 0, 0, &index));
    EXPECT_EQ(index, 42);
}

TEST(LevelNames, Utf16NamesNarrowWithQuestionMarks)
{
    // 0xE9 is one unit outside ASCII and becomes one question mark, so the narrowed name keeps its
    // length of four.
    const ustring accented = {'c', 'a', 'f', 0xE9};
    const ustring plain = {'a', '.', 't', 'x', 't'};
    HierarchicalException e(Code("file"), 1, 2, 0, &accented);
    e.AddLevel(Code("Wmbl"), 3, 4, 0, &plain);
    // What and when equal those of the level on top, but the code differs, so the level is added;
    // its null name reads as an empty string.
    e.AddLevel(Code("Indx"), 3, 4, 0, static_cast<const ustring*>(nullptr));
    ASSERT_EQ(e.Levels().size(), 3u);
    EXPECT_EQ(e.Levels()[0].name, "caf?");
    EXPECT_EQ(e.Levels()[1].name, "a.txt");
    EXPECT_EQ(e.Levels()[2].name, "");
}

TEST(Copying, KeepsEveryLevelInOrder)
{
    const std::string name = "index.words";
    HierarchicalException source(Code("Cach"), 2, 5, 9, &name);
    source.AddLevel(Code("Wmbl"), 100, 1, 0, static_cast<const std::string*>(nullptr));

    HierarchicalException copy(source);
    // The target starts with a level of its own. Two levels after the assignment, not three, show
    // that the old list is replaced.
    HierarchicalException assigned = Stack({{Code("Indx"), 1, 1, 1}});
    assigned = source;
    for (const HierarchicalException* e : {&copy, &assigned}) {
        ASSERT_EQ(e->Levels().size(), 2u);
        EXPECT_EQ(e->Levels()[0].classCode, Code("Cach"));
        EXPECT_EQ(e->Levels()[0].err, 9);
        EXPECT_EQ(e->Levels()[0].name, name);
        EXPECT_EQ(e->Levels()[1].classCode, Code("Wmbl"));
    }
    // Self-assignment goes through a reference. An assignment that cleared its list before copying
    // would leave no levels here.
    const HierarchicalException& itself = assigned;
    assigned = itself;
    EXPECT_EQ(assigned.Levels().size(), 2u);
}

// Returns a copy, since the caught object ends with its handler. Exceptions of other types are not
// caught and go on to the test. ADD_FAILURE is used because the ASSERT macros return without a
// value and do not compile in this function.
HierarchicalException CaughtFromGuard(const std::function<void()>& body)
{
    try {
        ExceptionGuard(Code("XMLh"), 2, body);
    } catch (const HierarchicalException& e) {
        return e;
    }
    ADD_FAILURE() << "guard let nothing out";
    return {};
}

TEST(ExceptionGuard, ContextualLevelAbsorbsGuardLevel)
{
    // The guard's own level would be {XMLh, 100, 2}. The thrown level has the same code and
    // operation, so the guard's level is dropped and the specific what of 2 stays.
    HierarchicalException e = CaughtFromGuard([] { throw ContextualException(Code("XMLh"), 2, 2, 0); });
    ASSERT_EQ(e.Levels().size(), 1u);
    EXPECT_EQ(e.Levels()[0].what, 2);
    EXPECT_EQ(e.Levels()[0].when, 2);
}

TEST(ExceptionGuard, MapsStandardExceptionsInOrder)
{
    struct Case {
        std::function<void()> raise;
        long what;
    };
    // Handler order matters, because the types derive from one another. std::ios_base::failure is
    // also a std::runtime_error, so it must be matched before the entry giving 7, and plain
    // std::exception, the base of them all, must come last.
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, 1},
        {[] { throw std::bad_cast(); }, 2},
        {[] { throw std::bad_exception(); }, 3},
        {[] { throw std::bad_typeid(); }, 4},
        {[] { throw std::ios_base::failure("io"); }, 5},
        {[] { throw std::out_of_range("range"); }, 6},
        {[] { throw std::overflow_error("overflow"); }, 7},
        {[] { throw std::exception(); }, 8},
    };
    for (const Case& c : cases) {
        HierarchicalException e = CaughtFromGuard(c.raise);
        // Level 0 describes the standard exception, with a when of 100; level 1 is the guard's,
        // with a what of 100 and the operation passed to it.
        ASSERT_EQ(e.Levels().size(), 2u);
        EXPECT_EQ(e.Levels()[0].classCode, kClassStd);
        EXPECT_EQ(e.Levels()[0].what, c.what);
        EXPECT_EQ(e.Levels()[0].when, 100);
        EXPECT_EQ(e.Levels()[1].classCode, Code("XMLh"));
        EXPECT_EQ(e.Levels()[1].what, 100);
        EXPECT_EQ(e.Levels()[1].when, 2);
    }
}

TEST(ExceptionGuard, HierarchicalGetsGuardLevelAndForeignTypesPass)
{
    HierarchicalException e = CaughtFromGuard([] {
        throw HierarchicalException(MakeClassCode("Cach"), 3, 4, 0, static_cast<const std::string*>(nullptr));
    });
    ASSERT_EQ(e.Levels().size(), 2u);
    EXPECT_EQ(e.Levels()[1].classCode, Code("XMLh"));

    // An int fits none of the mapped types and leaves the guard unchanged. Without an exception
    // the guard returns the body's own result.
    EXPECT_THROW(ExceptionGuard(Code("XMLh"), 2, [] { throw 42; }), int);
    EXPECT_EQ(ExceptionGuard(Code("XMLh"), 2, [] { return 7; }), 7);
}

TEST(CatchHierarchical, ReportsFailureWithoutThrowing)
{
    HierarchicalException failure;
    EXPECT_TRUE(CatchHierarchical([] {}, failure));
    EXPECT_FALSE(CatchHierarchical([] { throw std::runtime_error("x"); }, failure));
    // One level and not two: the exception is translated as in the guard, but no level for an
    // operation is added on top.
    ASSERT_EQ(failure.Levels().size(), 1u);
    EXPECT_EQ(failure.Levels()[0].what, 7);
}

TEST(LoggedText, HeaderAndOneLineALevel)
{
    const std::string name = "Main Index.wbindex";
    HierarchicalException e(Code("file"), 3, 12, -2, &name);
    e.AddLevel(Code("Wmbl"), 100, 1, 0, static_cast<const std::string*>(nullptr));
    // Levels are printed in the order they were added, and an empty name still leaves its "name="
    // at the end of the line.
    EXPECT_EQ(FormatHierarchicalException(e),
              "### HIERARCHICAL EXCEPTION CAUGHT ###\n"
              "    class=file, what=3, when=12, err=-2, name=Main Index.wbindex\n"
              "    class=Wmbl, what=100, when=1, err=0, name=\n");
    // Without levels just the header is printed; the place, if given, goes inside it before the
    // closing marks.
    EXPECT_EQ(FormatHierarchicalException(HierarchicalException(), "session 3"),
              "### HIERARCHICAL EXCEPTION CAUGHT in session 3 ###\n");
    EXPECT_EQ(FormatUnknownException(), "### UNKNOWN EXCEPTION CAUGHT ###\n");
    EXPECT_EQ(FormatUnknownException("listener"), "### UNKNOWN EXCEPTION CAUGHT in listener ###\n");
}

}  // namespace
