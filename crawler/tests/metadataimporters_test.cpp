/*
 * Installs importer plugins into a temporary folder, asks an ImporterManager which of them serves
 * a content type, and then follows a document through the chosen importer until its attributes
 * have become the crawler's text fields. Plugins go into the folder before the manager that is to
 * find them is built. The lines a manager logs through its Settings callback collect in the
 * fixture, where a test can compare them. The later tests need no plugin: they build property
 * lists by hand and pass them to MDImporterUtil directly.
 */
#include "crawler/metadataimporters.h"
#include "crawler/plistutil.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crawler/extractor.h"
#include "foundation/settings/preferences.h"
#include "foundation/text/utfconverter.h"
#include "importerhelper/tests/support/importer_fixture.h"
#include "crawler/tests/support/crawler_test_support.h"

namespace {

class ImporterRegistryTest : public ::testing::Test {
protected:
    // The log callback holds this fixture's pointer, so a manager built from these settings must
    // not outlive the test object. The managers here are locals of the test bodies and are gone
    // before mLog is.
    ImporterManager::Settings Settings(std::vector<std::string> disabled = {})
    {
        return {{mFolder.Folder()}, std::move(disabled), [this](const std::string& line) { mLog.push_back(line); }};
    }
    // Gives the plugin's file name without its folder, so expectations don't depend on where the
    // temporary folder lies. If the path had no slash, npos + 1 wraps to 0 and the whole path is
    // returned.
    std::string Served(ImporterManager& manager, const std::string& type)
    {
        Importer* importer = nullptr;
        int itemType = -1;
        if (!manager.GetImporterForUTI(type, importer, itemType))
            return "<none>";
        return importer->ExecutablePath().substr(importer->ExecutablePath().find_last_of('/') + 1);
    }

    ImporterTestFolder mFolder;
    std::vector<std::string> mLog;
};

TEST_F(ImporterRegistryTest, FirstPluginInCaseInsensitiveOrderServesEachType)
{
    // Beta.so is installed first, and a plain byte comparison would also put it first, as 'B'
    // (0x42) is below 'a' (0x61). So alpha.so can win neither by installation order nor by a
    // case-sensitive sort.
    mFolder.Install(kTestImporter, "Beta.so");
    mFolder.Install(kTestImporter, "alpha.so");
    mFolder.Install(kTestImporter, "iWeb.so");  // serves only types nobody else claims
    ImporterManager manager(true, Settings());
    EXPECT_EQ(Served(manager, "org.wimbrel.sample"), "alpha.so");
    EXPECT_EQ(Served(manager, "ORG.WIMBREL.SAMPLE"), "alpha.so");
    EXPECT_EQ(Served(manager, "public.rtf"), "<none>");
    EXPECT_EQ(Served(manager, ""), "<none>");
    EXPECT_TRUE(mLog.empty());

    // Both outputs start with marked values to show what a failed lookup writes: the pointer is
    // reset to null, while the item type keeps its 99. The made-up pointer is never dereferenced.
    Importer* importer = reinterpret_cast<Importer*>(1);
    int itemType = 99;
    EXPECT_FALSE(manager.GetImporterForUTI("public.nothing", importer, itemType));
    EXPECT_EQ(importer, nullptr);
    EXPECT_EQ(itemType, 99);
}

TEST_F(ImporterRegistryTest, SkippedPlugins)
{
    // Foo.so and Open.so both sort ahead of zzz.so, so either would serve the type if it were not
    // skipped.
    const std::string disabled = mFolder.Install(kTestImporter, "Foo.so");
    // Mode 0757 gives others the write bit (0002), which is the reason the second log line has to
    // name.
    const std::string open = mFolder.Install(kTestImporter, "Open.so", 0757);
    mFolder.Install(kTestImporter, "zzz.so");
    mFolder.Document("data/wimbrel/importers/broken.so", "not a shared object");
    // Sets the mode whatever the umask made of it. Without write permission for others, this file
    // can fail only for its contents, and the count of two log lines shows that such a failure is
    // not logged.
    chmod((mFolder / "data/wimbrel/importers/broken.so").c_str(), 0644);
    // The disabled list names a plugin without its suffix: "Foo" matches Foo.so.
    ImporterManager manager(true, Settings({"Foo"}));
    EXPECT_EQ(Served(manager, "org.wimbrel.sample"), "zzz.so");
    // An assertion that stops the test, because the lines below index mLog.
    ASSERT_EQ(mLog.size(), 2u);
    EXPECT_EQ(mLog[0], "Ignoring MDImporter: " + disabled);
    EXPECT_EQ(mLog[1].rfind("Not loading MDImporter " + open + ": ", 0), 0u) << mLog[1];
    EXPECT_NE(mLog[1].find("writable by others"), std::string::npos) << mLog[1];
}

// The two preference domains are read in order of rank. The second one's list counts while the
// first has none. Once the main domain has a list, that list replaces the other and is not joined
// to it, so "FromPro" is gone from the last answer.
TEST_F(ImporterRegistryTest, DisabledListFromPreferences)
{
    EXPECT_TRUE(ImporterManager::ReadDisabledList().empty());
    CPreferences pro("com.velmor.WimbrelPro");
    pro.SetStringArray("DisabledMDImporters", {"FromPro"});
    // ReadDisabledList is static and is not given this object, so the value has to be written out
    // before it can be read back.
    ASSERT_TRUE(pro.Synchronize());
    EXPECT_EQ(ImporterManager::ReadDisabledList(), std::vector<std::string>{"FromPro"});
    CPreferences main("com.velmor.Wimbrel");
    main.SetStringArray("DisabledMDImporters", {"Foo", "Bar"});
    ASSERT_TRUE(main.Synchronize());
    EXPECT_EQ(ImporterManager::ReadDisabledList(), (std::vector<std::string>{"Foo", "Bar"}));

    mFolder.Install(kTestImporter, "Foo.so");
    // Built without Settings, so the disabled names have to come from the preferences stored
    // above. Foo.so is the one plugin installed, which leaves nothing to serve the type.
    ImporterManager manager(true);
    EXPECT_EQ(Served(manager, "org.wimbrel.sample"), "<none>");
}

TEST_F(ImporterRegistryTest, ItemTypes)
{
    mFolder.Install(kTestImporter, "sample.so");
    ImporterManager manager(true, Settings());
    Importer* importer = nullptr;
    int itemType = -1;
    ASSERT_TRUE(manager.GetImporterForUTI("org.wimbrel.sample", importer, itemType));
    EXPECT_EQ(itemType, 5);  // declared as plain text
    ASSERT_TRUE(manager.GetImporterForUTI("org.wimbrel.loop-a", importer, itemType));
    EXPECT_EQ(itemType, 15);  // its declaration loops back to itself

    // A type without a number of its own takes that of a type it conforms to, as public.jpeg gets
    // 11 from public.image. 15 is the answer when that search ends without a known kind, be it for
    // an unknown name, a general type such as public.data or a loop.
    struct Case {
        const char* type;
        int itemType;
    } cases[] = {
        {"com.apple.iWork.Numbers.numbers", 3},
        {"COM.ADOBE.PDF", 0},
        {"public.html", 1},
        {"org.oasis-open.opendocument.presentation", 4},
        {"public.jpeg", 11},              // through public.image
        {"public.c-plus-plus-source", 6}, // through public.source-code
        {"com.apple.mail.emlx", 7},
        {"org.openxmlformats.wordprocessingml.document", 2},
        {"com.apple.iwork.keynote.key", 4},
        {"org.wimbrel.loop-b", 15},
        {"public.unknown-kind", 15},
        {"public.data", 15},
    };
    for (const Case& c : cases)
        EXPECT_EQ(importer->GetItemTypeForUTI(c.type), c.itemType) << c.type;
    // Answers are kept: a second question gives the same.
    EXPECT_EQ(importer->GetItemTypeForUTI("org.wimbrel.loop-a"), 15);
    EXPECT_EQ(importer->GetItemTypeForUTI("public.jpeg"), 11);
}

TEST_F(ImporterRegistryTest, ContentTypesForExtensions)
{
    mFolder.Install(kTestImporter, "sample.so");
    ImporterManager manager(true, Settings());
    // A reference to the table the manager hands out, so the manager has to stay alive as long as
    // it is used.
    const ContentTypeTable& types = manager.ContentTypes();
    EXPECT_EQ(types.PreferredTypeForExtension("smp"), "org.wimbrel.sample");
    EXPECT_EQ(types.PreferredTypeForExtension("SMP"), "org.wimbrel.sample");
    EXPECT_EQ(types.PreferredTypeForExtension("rtf"), "public.rtf");
    // The second argument restricts the answer to types that conform to it. "pages" has such a
    // type, but "rtf" does not, so it gives an empty string here although the line above finds
    // public.rtf.
    EXPECT_EQ(types.PreferredTypeForExtension("pages", "com.apple.package"), "com.apple.iwork.pages.pages");
    EXPECT_EQ(types.PreferredTypeForExtension("rtf", "com.apple.package"), "");
    EXPECT_EQ(types.PreferredTypeForExtension("nothing"), "");
    EXPECT_EQ(types.PreferredTypeForExtension(""), "");
    EXPECT_TRUE(types.ConformsTo("org.wimbrel.sample", "public.text"));
    // The loop has to end in a plain false: following the declarations without noting where they
    // have been would never return.
    EXPECT_FALSE(types.ConformsTo("org.wimbrel.loop-a", "public.text"));
}

TEST_F(ImporterRegistryTest, InProcessImportAndHelperFlag)
{
    mFolder.Install(kTestImporter, "a.so");
    // The author and title lines feed their own fields and also stay in the content, which is the
    // document's whole text.
    const std::string document = mFolder.Document("doc.smp", "Some text\nauthor: Ann\nauthor: Bob\ntitle: T\n");
    ImporterManager manager(true, Settings());
    Importer* importer = nullptr;
    int itemType = 0;
    ASSERT_TRUE(manager.GetImporterForUTI("org.wimbrel.sample", importer, itemType));
    ASSERT_TRUE(importer->Load());
    std::string identifier;
    importer->GetMDIIdentifier(identifier);
    EXPECT_EQ(identifier, "org.wimbrel.test-importer");

    plist_t attributes = plist_new_dict();
    ASSERT_TRUE(importer->ImportFile(document, "org.wimbrel.sample", attributes));
    ustring content, title, people, keywords, other, displayName;
    // Starts at a value other than 0, so the check below shows that ExtractDict resets the date
    // when the attributes hold none.
    long date = 7;
    EXPECT_TRUE(MDImporterUtil::ExtractDict(attributes, false, content, title, people, keywords, other, date,
                                            displayName));
    EXPECT_EQ(content, U("Some text\nauthor: Ann\nauthor: Bob\ntitle: T\n"));
    EXPECT_EQ(people, U("Ann") + sSeparatorString + U("Bob"));
    EXPECT_EQ(title, U("T"));
    EXPECT_EQ(date, 0);
    // The importer reports the process it ran in. Finding this process's own id shows that the
    // import did not go through a helper.
    EXPECT_NE(other.find(U("pid " + std::to_string(getpid()))), ustring::npos);
    plist_free(attributes);

    // A fresh dictionary, so nothing from the first import is in it. It belongs to the test and is
    // freed here even though the import fails.
    attributes = plist_new_dict();
    EXPECT_FALSE(importer->ImportFile(mFolder / "missing.smp", "org.wimbrel.sample", attributes));
    plist_free(attributes);

    // In the crawler an importer that asks for the helper is registered but
    // not run; the helper's own registry runs it.
    mFolder.Install(kTestHelperImporter, "0helper.so");
    ImporterManager crawler(true, Settings());
    ASSERT_TRUE(crawler.GetImporterForUTI("org.wimbrel.sample", importer, itemType));
    EXPECT_TRUE(importer->RunsInHelper());
    EXPECT_FALSE(importer->Load());
    // The same folder and plugin as for the crawler above. The first constructor argument alone
    // turns the refused Load into a successful one.
    ImporterManager helper(false, Settings());
    ASSERT_TRUE(helper.GetImporterForUTI("org.wimbrel.sample", importer, itemType));
    EXPECT_TRUE(importer->Load());
    EXPECT_FALSE(ImportFileToPropertyList(helper, document, "org.wimbrel.sample").empty());
    EXPECT_TRUE(ImportFileToPropertyList(helper, document, "public.nothing").empty());
}

// Seconds since 1970 as a property-list date.
plist_t Date(long seconds)
{
    // Property-list dates count from the start of 2001 UTC, which is 978307200 seconds after 1970.
    // So 1000000000 is stored as 21692800.
    return plist_new_date(static_cast<int32_t>(seconds - 978307200), 0);
}

// The array takes over each string node, and the caller owns the array until it is put into
// another container.
plist_t Strings(std::initializer_list<const char*> values)
{
    plist_t array = plist_new_array();
    for (const char* value : values)
        plist_array_append_item(array, plist_new_string(value));
    return array;
}

TEST(ImporterAttributes, FieldsFromDictionary)
{
    // The list mixes what must be kept with what must be dropped: the empty string and the number
    // vanish, and the nested array is flattened in place. That gives Ann, Bob, Cy, followed by Dee
    // from the recipients.
    plist_t nested = Strings({"Cy"});
    plist_t people = Strings({"Ann", "", "Bob"});
    plist_array_append_item(people, nested);
    plist_array_append_item(people, plist_new_uint(5));

    // The dictionary takes over each node set into it, including people with the nested array
    // inside, so one plist_free at the end releases the whole tree.
    plist_t dict = plist_new_dict();
    // Text under keys without a field of their own goes to other in the order it was added. The
    // number 42 between the two texts leaves no trace.
    plist_dict_set_item(dict, "zUnknown", plist_new_string("first other"));
    plist_dict_set_item(dict, kMDItemTextContent, plist_new_string("body"));
    plist_dict_set_item(dict, kMDItemSubject, plist_new_string("subject"));
    plist_dict_set_item(dict, kMDItemTitle, plist_new_string("title"));
    plist_dict_set_item(dict, kMDItemAuthors, people);
    plist_dict_set_item(dict, kMDItemRecipients, plist_new_string("Dee"));
    plist_dict_set_item(dict, kMDItemKeywords, Strings({"k1", "k2"}));
    plist_dict_set_item(dict, kMDItemComment, plist_new_string("comment"));
    plist_dict_set_item(dict, kMDItemDisplayName, plist_new_string("shown"));
    plist_dict_set_item(dict, "aNumber", plist_new_uint(42));
    plist_dict_set_item(dict, "anotherText", plist_new_string("second other"));
    plist_dict_set_item(dict, kMDItemContentCreationDate, Date(1000000000));
    plist_dict_set_item(dict, kMDItemEntourageMessageSent, Date(1200000000));

    // The preset values show that outputs are treated differently: "stale" is replaced, while
    // "before" stays and is appended to.
    ustring content = U("stale"), title = U("before"), peopleField, keywords, other, displayName;
    long date = 5;
    EXPECT_TRUE(MDImporterUtil::ExtractDict(dict, true, content, title, peopleField, keywords, other, date,
                                            displayName));
    EXPECT_EQ(content, U("body"));
    // The order is fixed by the extraction and not by the dictionary, where the subject was added
    // before the title. The display name appears here as well as in its own field.
    EXPECT_EQ(title, U("before") + sSeparatorString + U("title") + sSeparatorString + U("shown") + sSeparatorString + U("subject"));
    EXPECT_EQ(peopleField, U("Ann") + sSeparatorString + U("Bob") + sSeparatorString + U("Cy") + sSeparatorString + U("Dee"));
    EXPECT_EQ(keywords, U("k1") + sSeparatorString + U("k2") + sSeparatorString + U("comment"));
    EXPECT_EQ(displayName, U("shown"));
    EXPECT_EQ(other, U("first other") + sSeparatorString + U("second other"));
    EXPECT_EQ(date, 1200000000);  // the sent date replaces the creation date

    // Without the creation-date rule only the other dates count.
    plist_dict_remove_item(dict, kMDItemEntourageMessageSent);
    // The strings still hold the results of the first call and title is appended to, so just the
    // date is compared from here on.
    EXPECT_TRUE(MDImporterUtil::ExtractDict(dict, false, content, title, peopleField, keywords, other, date,
                                            displayName));
    EXPECT_EQ(date, 0);
    EXPECT_TRUE(MDImporterUtil::ExtractDict(dict, true, content, title, peopleField, keywords, other, date,
                                            displayName));
    EXPECT_EQ(date, 1000000000);
    plist_free(dict);

    plist_t numbers = plist_new_dict();
    plist_dict_set_item(numbers, "size", plist_new_uint(3));
    // A dictionary without text gives false, and the "body" left in content by the earlier calls
    // must be cleared.
    EXPECT_FALSE(MDImporterUtil::ExtractDict(numbers, true, content, title, peopleField, keywords, other, date,
                                             displayName));
    EXPECT_TRUE(content.empty());
    plist_free(numbers);
    plist_t notDict = plist_new_string("x");
    EXPECT_FALSE(MDImporterUtil::ExtractDict(notDict, true, content, title, peopleField, keywords, other, date,
                                             displayName));
    plist_free(notDict);
}

TEST(ImporterAttributes, DeeplyNestedArraysStopAtALimit)
{
    // "deep" lies under 100 nested arrays, while "shallow" is added to the outermost one after
    // them. Finding "shallow" shows that the limit drops the branch that is too deep and the walk
    // goes on with the next item.
    plist_t top = plist_new_array();
    plist_t current = top;
    for (int i = 0; i < 100; ++i) {
        plist_t inner = plist_new_array();
        // The parent now owns inner, so current is a borrowed pointer and freeing top releases the
        // whole chain.
        plist_array_append_item(current, inner);
        current = inner;
    }
    plist_array_append_item(current, plist_new_string("deep"));
    plist_array_append_item(top, plist_new_string("shallow"));
    ustring field;
    bool found = false;
    MDImporterUtil::ExtractCFType(top, field, found);
    EXPECT_EQ(field, U("shallow"));
    EXPECT_TRUE(found);
    plist_free(top);
}

}  // namespace
