// Category tables and filters on stores the tests build, with the clock set
// by the test (a Wednesday): date ranges, types, tags, locations with their
// folders, root order as filters come and go, states across a
// recomputation, overlapping date filters and folders below a date.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "client/tests/support/storebuilder.h"

namespace {

// Keeps the order Subcategories() gives. Tests where the order does not matter sort the result;
// the location test compares it unsorted and so fixes the order too.
std::vector<std::string> Names(WBItemCategory* category)
{
    std::vector<std::string> names;
    for (WBItemSubcategory* sub : category->Subcategories())
        names.push_back(sub->Name());
    return names;
}

TEST(Categories, DateRangesOnAWednesday)
{
    StoreBuilder builder;
    // A time of exactly midnight belongs to the day that ends there: this one is expected in
    // yesterday's range, while "/today", 60 seconds later, is in today's.
    builder.Add({"/midnight", kWednesdayMidnight});
    // Times before 1970 are negative: 1675 days before the epoch is 1 June 1965, which must land
    // in the oldest range and not drop out.
    builder.Add({"/old", -144720000});  // 1965
    builder.Add({"/tomorrow", kWednesdayMidnight + kDay + 10});
    builder.Add({"/today", kWednesdayMidnight + 60});
    builder.Store().PrepareResults(0, nullptr);
    WBItemRootCategory* date = builder.Root(kCategoryDate);
    ASSERT_NE(date, nullptr);

    const std::vector<std::string> names = Names(date);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find("0WeeksAgo") != std::string::npos; }),
              0);
    // Find() is given the name without the part after the comma, while Name() carries the weekday
    // too: one day before Wednesday is Tuesday.
    WBItemSubcategory* day1 = builder.Find(date, "!WBCategoryKind!AgeFlat!1DaysAgo!");
    ASSERT_NE(day1, nullptr);
    EXPECT_EQ(day1->Name(), "!WBCategoryKind!AgeFlat!1DaysAgo!, !WBNameTuesday!");
    EXPECT_EQ(builder.Paths(day1->Items()), std::vector<std::string>{"/midnight"});
    WBItemSubcategory* day0 = builder.Find(date, "!WBCategoryKind!AgeFlat!0DaysAgo!");
    EXPECT_EQ(builder.Paths(day0->Items()), std::vector<std::string>{"/today"});
    WBItemSubcategory* old = builder.Find(date, "!WBCategoryKind!AgeFlat!10OrMoreYearsAgo!");
    EXPECT_EQ(builder.Paths(old->Items()), std::vector<std::string>{"/old"});
    // Yesterday, today and the oldest range hold one each: 1 + 1 + 1 = 3 of the four documents. A
    // document counted in two ranges would raise the sum.
    int counted = 0;
    for (WBItemSubcategory* sub : date->Subcategories())
        counted += sub->Count();
    EXPECT_EQ(counted, 3);  // tomorrow is in none

    WBItemSubcategory* week1 = builder.Find(date, "!WBCategoryKind!AgeFlat!1WeeksAgo!");
    WBItemSubcategory* day6 = builder.Find(date, "!WBCategoryKind!AgeFlat!6DaysAgo!");
    ASSERT_TRUE(week1 && day6);
    // The week and the days overlap, and the week gives way: its effective end is cut to the start
    // of day 6, Thursday 3 December, so a document from that Friday counts in its day alone.
    EXPECT_EQ(week1->EffectiveEnd(), day6->Start());
    // Weeks begin on Sunday: from Wednesday 9 December, 3 days back is Sunday the 6th, and 7 more
    // give the start of the week before.
    EXPECT_EQ(week1->Start(), kWednesdayMidnight - 10 * kDay);  // Sunday 29 November
    EXPECT_EQ(builder.Find(date, "!WBCategoryKind!AgeFlat!1MonthsAgo!")->Name(),
              "!WBCategoryKind!AgeFlat!1MonthsAgo!, !WBNameNovember!");
    EXPECT_EQ(builder.Find(date, "!WBCategoryKind!AgeFlat!2YearsAgo!")->Name(),
              "!WBCategoryKind!AgeFlat!2YearsAgo!, 2024");
}

TEST(Categories, TypesLanguagesAndAuthorsAreNamedFromTheirValues)
{
    StoreBuilder builder(true);
    DocFields a{"/a"};
    // The high and the low byte of the type become the two numbers of the name: 0x0102 gives 1 and
    // 2, while "/b", with the default type 5, gives 0 and 5.
    a.type = 0x0102;
    builder.Add(a);
    builder.Add({"/b"});
    builder.Store().PrepareResults(0, nullptr);
    std::vector<std::string> types = Names(builder.Root(kCategoryType));
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"!WBCategoryKind!Type!0!5!", "!WBCategoryKind!Type!1!2!"}));
    EXPECT_EQ(Names(builder.Root(kCategoryLanguage)), std::vector<std::string>{"!WBCategoryKind!Language!Unknown!"});
    EXPECT_EQ(Names(builder.Root(kCategoryAuthor)), std::vector<std::string>{"!WBCategoryKind!Author!Unknown!"});
}

TEST(Categories, TwoPickedTagsLeaveTheDocumentsCarryingBoth)
{
    StoreBuilder builder(true);
    const std::string sep = kMetadataSeparator;
    builder.Add({"/red", kWednesdayMidnight, 1, 5, "red"});
    // Several tags share one string, with a separator before each. The leading separator must not
    // yield an empty tag: the names expected below are just "blue" and "red".
    builder.Add({"/both", kWednesdayMidnight, 1, 5, sep + "red" + sep + "blue"});
    builder.Add({"/blue", kWednesdayMidnight, 1, 5, "blue"});
    WBItemStore& store = builder.Store();
    store.PrepareResults(0, nullptr);
    WBItemRootCategory* tags = builder.Root(kCategoryTag);
    std::vector<std::string> names = Names(tags);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blue", "red"}));
    // Picked tags narrow the result together: "red" alone would give "/red" and "/both", "blue"
    // alone "/blue" and "/both", and "/both" is what they share. Picked dates add up instead, as
    // the test on overlapping ranges shows.
    EXPECT_TRUE(store.AddFilteringCategory(tags->FindSubcategoryNamed("red")));
    EXPECT_TRUE(store.AddFilteringCategory(tags->FindSubcategoryNamed("blue")));
    store.PrepareResults(0, nullptr);
    EXPECT_EQ(builder.ResultPaths(), std::vector<std::string>{"/both"});
    EXPECT_EQ(store.RootCategories().front(), tags);
}

TEST(Categories, APickedTypeLeadsTheRootsAndNarrowsTheOthersUntilItsLastFilterGoes)
{
    StoreBuilder builder;
    DocFields pdf{"/p.pdf", kWednesdayMidnight + 60};
    pdf.type = 0;
    builder.Add(pdf);
    builder.Add({"/t.txt", kWednesdayMidnight + 60});
    builder.Add({"/u.txt", kWednesdayMidnight - 3 * kDay});
    WBItemStore& store = builder.Store();
    store.PrepareResults(0, nullptr);
    WBItemRootCategory* type = builder.Root(kCategoryType);
    WBItemRootCategory* date = builder.Root(kCategoryDate);
    ASSERT_EQ(store.RootCategories().front(), date);

    EXPECT_TRUE(store.AddFilteringCategory(type->FindSubcategoryNamed("!WBCategoryKind!Type!0!5!")));
    // Picking a category that is already a filter is not an error; the false says that nothing
    // changed.
    EXPECT_FALSE(store.AddFilteringCategory(type->FindSubcategoryNamed("!WBCategoryKind!Type!0!5!")));
    store.PrepareResults(0, nullptr);
    EXPECT_EQ(store.RootCategories().front(), type);
    std::vector<std::string> paths = builder.ResultPaths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/t.txt", "/u.txt"}));
    // The date categories count only the documents of that type.
    EXPECT_EQ(builder.Find(date, "!WBCategoryKind!AgeFlat!0DaysAgo!")->Count(), 1);

    // A picked date follows the type; dropping the type's filter moves the
    // type behind the date.
    EXPECT_TRUE(store.AddFilteringCategory(builder.Find(date, "!WBCategoryKind!AgeFlat!0DaysAgo!")));
    store.PrepareResults(0, nullptr);
    // Filters of different roots must both match: the type leaves "/t.txt" and "/u.txt", today
    // leaves "/p.pdf" and "/t.txt", and "/t.txt" is the one in both.
    EXPECT_EQ(builder.ResultPaths(), std::vector<std::string>{"/t.txt"});
    EXPECT_TRUE(store.RemoveFilteringCategory(type->FindSubcategoryNamed("!WBCategoryKind!Type!0!5!")));
    // The removal itself reorders the roots, so this is checked at once; the result list is read
    // after the next PrepareResults().
    EXPECT_EQ(store.RootCategories()[0], date);
    EXPECT_EQ(store.RootCategories()[1], type);
    store.PrepareResults(0, nullptr);
    paths = builder.ResultPaths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/p.pdf", "/t.txt"}));
    store.ResetFilteringCategories();
    store.PrepareResults(0, nullptr);
    EXPECT_EQ(builder.ResultPaths().size(), 3u);
}

TEST(Categories, AChainOfSingleFoldersIsMergedIntoOneName)
{
    StoreBuilder builder;
    // Each folder from "Users" down to "Deep" has a single child, so the levels collapse into one
    // category whose name joins their names with " | ".
    builder.Add({"/Users/ann/Work/Deep/a.txt"});
    builder.Add({"/Users/ann/Work/Deep/b.txt"});
    builder.Add({"C:\\Data\\x.doc", kWednesdayMidnight, 1, 5, "", "", kLocationNetwork, "share"});
    builder.Store().PrepareResults(0, nullptr);
    WBItemRootCategory* location = builder.Root(kCategoryLocation);
    const std::vector<std::string> names = Names(location);
    EXPECT_EQ(names, (std::vector<std::string>{"!WBCategoryKind!Location!LocalMachine! | file | files | Users | ann | "
                                               "Work | Deep",
                                               "!WBCategoryKind!Location!Network! | file | share | C: | Data"}));
    // A path with a drive letter gets a "/" in front and "/" for each backslash. In a path that
    // starts with "/", a backslash is an ordinary character of a file name and has to stay.
    EXPECT_EQ(ConvertPathToPosix("C:\\Data\\x.doc"), "/C:/Data/x.doc");
    EXPECT_EQ(ConvertPathToPosix("/a\\b/c"), "/a\\b/c");
    EXPECT_EQ(GetFolderNameAfterPrefix("/Users/ann/Docs/b.txt", "/Users/ann"), "Docs");
    EXPECT_EQ(GetFolderNameAfterPrefix("/Users/ann/a.txt", "/Users/ann"), "");
}

TEST(Categories, StatesSurviveARecomputation)
{
    StoreBuilder builder;
    builder.Add({"/today", kWednesdayMidnight + 60});
    builder.Add({"/older", kWednesdayMidnight - 40 * kDay});
    WBItemStore& store = builder.Store();
    store.PrepareResults(0, nullptr);
    WBItemRootCategory* date = builder.Root(kCategoryDate);
    EXPECT_TRUE(store.AddFilteringCategory(builder.Find(date, "!WBCategoryKind!AgeFlat!0DaysAgo!")));
    store.PrepareResults(0, nullptr);
    EXPECT_EQ(builder.ResultPaths(), std::vector<std::string>{"/today"});
    // New items make the categories anew: the filter comes back.
    builder.Add({"/today2", kWednesdayMidnight + 120});
    store.PrepareResults(0, nullptr);
    // Looked up again because the recomputation makes new subcategories; a pointer taken before it
    // may be stale. The root in date is used across it.
    WBItemSubcategory* day0 = builder.Find(date, "!WBCategoryKind!AgeFlat!0DaysAgo!");
    EXPECT_TRUE(day0->Filtering());
    std::vector<std::string> paths = builder.ResultPaths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/today", "/today2"}));
}

TEST(Categories, OverlappingPickedDateRangesListEachDocumentOnce)
{
    StoreBuilder builder;
    builder.Add({"/friday", kWednesdayMidnight - 5 * kDay + 3600});  // Friday 4 December
    builder.Add({"/monday", kWednesdayMidnight - 9 * kDay + 3600});  // Monday 30 November
    WBItemStore& store = builder.Store();
    store.PrepareResults(0, nullptr);
    WBItemRootCategory* date = builder.Root(kCategoryDate);
    // Not neighbours: the week runs to its nominal end, over the day.
    EXPECT_TRUE(store.AddFilteringCategory(builder.Find(date, "!WBCategoryKind!AgeFlat!5DaysAgo!")));
    // The week from Sunday 29 November nominally runs to 6 December and so holds Friday the 4th:
    // "/friday" matches both filters, "/monday" one. Picked dates add up, so without dropping
    // duplicates "/friday" would be listed twice.
    EXPECT_TRUE(store.AddFilteringCategory(builder.Find(date, "!WBCategoryKind!AgeFlat!1WeeksAgo!")));
    store.PrepareResults(0, nullptr);
    std::vector<std::string> paths = builder.ResultPaths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/friday", "/monday"}));
}

TEST(Categories, FoldersBelowADateAreBuiltFromThatDatesOwnItems)
{
    StoreBuilder builder;
    // Dates alternate between the two folders.
    for (int i = 0; i < 6; ++i)
        builder.Add({std::string(i % 2 ? "/x/a/" : "/x/b/") + std::to_string(i) + ".txt",
                     kWednesdayMidnight + 60 + i});
    // Another date and another top folder. If the folders were built from the whole store, "y"
    // would stand beside "x", and "/x" would not be the single folder whose merging is expected
    // below.
    builder.Add({"/y/old.txt", kWednesdayMidnight - 400 * kDay});
    WBItemStore& store = builder.Store();
    store.PrepareResults(0, nullptr);
    WBItemSubcategory* day0 = builder.Find(builder.Root(kCategoryDate), "!WBCategoryKind!AgeFlat!0DaysAgo!");
    ASSERT_NE(day0, nullptr);
    WBCategoryRules::CategorizeDeeper(day0, true);
    // "/x" is a single folder: merged into the date's name, then a and b.
    ASSERT_EQ(day0->Subcategories().size(), 2u);
    std::set<std::string> names;
    // Even numbers went to "b" and odd ones to "a", so by date the items of the two folders
    // alternate. A folder has to pick out its own three, not take a run of neighbours.
    for (WBItemSubcategory* folder : day0->Subcategories()) {
        names.insert(folder->Name());
        EXPECT_EQ(folder->Count(), 3);
        for (const std::string& path : builder.Paths(folder->Items()))
            EXPECT_EQ(path.substr(0, 5), "/x/" + folder->Name() + "/");
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    // Picked, a folder below the date filters its own items.
    EXPECT_TRUE(store.AddFilteringCategory(day0->FindSubcategoryNamed("a")));
    store.PrepareResults(0, nullptr);
    // The date itself is not picked, just the folder below it, which leaves the odd numbers 1, 3
    // and 5.
    std::vector<std::string> paths = builder.ResultPaths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/x/a/1.txt", "/x/a/3.txt", "/x/a/5.txt"}));
}

}  // namespace
