/*
 * Runs the calendar event and mail message extractors over property list files, then feeds raw
 * bytes to the parser both depend on. A file passes two gates: its name decides whether it is
 * accepted, its contents whether it succeeded. A list the parser finds malformed ends as a plain
 * failure, while one that is too deep or too large reaches the caller as std::length_error. The
 * shape tests call ParsePropertyListBytes directly and read the reason for a refusal from its out
 * parameter, with a null root as the sign that nothing was parsed.
 */
#include "crawler/calendarextractor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "crawler/plistutil.h"
#include "crawler/tests/support/crawler_test_support.h"
#include "crawler/tests/support/propertylist_generators.h"

namespace {


TEST(CalendarExtractor, EventFields)
{
    ICalExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, kFixtures + "Meeting.icalevent");
    ASSERT_TRUE(r.accepted);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.type, kWBItemCalendarEvent);
    EXPECT_EQ(r.content, "Discuss the travel budget");
    EXPECT_EQ(r.title, "Budget meeting");
    EXPECT_EQ(r.people, "Ann" + kSeparatorUtf8 + "Bob");
    EXPECT_EQ(r.date, 1237021507);

    // The extension is compared with its case, so the upper-case name is not accepted and the type
    // stays at the value for other files.
    ExtractorResult upper = RunExtractor(extractor, kFixtures + "Meeting.ICALEVENT");
    EXPECT_FALSE(upper.accepted);
    EXPECT_EQ(upper.type, kWBItemOtherFile);
}

TEST(MailExtractor, MessageFields)
{
    TarnelloExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, kFixtures + "Lunch.TNMessageMD");
    ASSERT_TRUE(r.accepted);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.type, kWBItemMailMessage);
    EXPECT_EQ(r.content, "Lunch moved to Friday");
    EXPECT_EQ(r.title, "Lunch");
    EXPECT_EQ(r.people, "Carol");
    EXPECT_EQ(r.other, "Inbox");
    // Dates are seconds since 1970 in UTC: this one is 2010-01-02 03:04:05.
    EXPECT_EQ(r.date, 1262401445);

    // The name alone gets this file accepted. Reading then fails because the root is an array, and
    // the fields hold nothing.
    ExtractorResult array = RunExtractor(extractor, kFixtures + "ArrayRoot.TNMessageMD");
    EXPECT_TRUE(array.accepted);
    EXPECT_FALSE(array.succeeded);
    EXPECT_EQ(array.content, "");
}

class PropertyListFiles : public CrawlerScratch {};

TEST_F(PropertyListFiles, EventsWithMissingOrOddValues)
{
    // A value of the wrong kind is skipped and does not fail the file: a string as dueDate leaves
    // 0, a number as summary leaves an empty title. Nested arrays are flattened and empty strings
    // dropped, so a, [b] and "" give a and b with one separator. A date one second before 1970 is
    // -1, distinct from the 0 of no date. Only a root that is no dictionary, or bytes that are no
    // list, fail.
    struct Case {
        const char* label;
        std::string plist;
        bool succeeded;
        std::string title;
        long date;
    } cases[] = {
        {"empty dictionary", "<plist><dict/></plist>", true, "", 0},
        {"date as a string", "<plist><dict><key>dueDate</key><string>2009</string></dict></plist>", true, "", 0},
        {"number summary", "<plist><dict><key>summary</key><integer>5</integer></dict></plist>", true, "", 0},
        {"nested arrays",
         "<plist><dict><key>summary</key><array><string>a</string><array><string>b</string></array>"
         "<string></string></array></dict></plist>",
         true, "a" + kSeparatorUtf8 + "b", 0},
        {"date before 1970",
         "<plist><dict><key>dueDate</key><date>1969-12-31T23:59:59Z</date></dict></plist>", true, "", -1},
        {"not a property list", "garbage", false, "", 0},
        {"empty file", "", false, "", 0},
        {"array root", "<plist><array/></plist>", false, "", 0},
    };
    ICalExtractor extractor;
    for (const Case& c : cases) {
        // The cases share one file name, so the label is what tells them apart when a check fails.
        ExtractorResult r = RunExtractor(extractor, Write("e.icalevent", c.plist));
        EXPECT_EQ(r.succeeded, c.succeeded) << c.label;
        EXPECT_EQ(r.title, c.title) << c.label;
        EXPECT_EQ(r.date, c.date) << c.label;
    }
}

TEST_F(PropertyListFiles, StringsAndKeysHoldingANul)
{
    // The length is given because a std::string built from a bare pointer would end at the first
    // NUL. The 126 bytes cover the whole literal with both NULs.
    const std::string plist = std::string(
        "<plist><dict><key>kMDItemTextContent</key><string>before\0after</string>"
        "<key>odd\0key</key><string>other</string></dict></plist>", 126);
    TarnelloExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, Write("nul.TNMessageMD", plist));
    EXPECT_TRUE(r.succeeded);
    // The value is cut at its NUL, and the key that holds one does not fail the file. In a binary
    // list such a key is refused, as the next test shows.
    EXPECT_EQ(r.content, "before");
}

TEST(PropertyListFields, BinaryKeyHoldingANul)
{
    // A damaged binary list found by fuzzing: one key holds a NUL, on which
    // libplist aborts when the dictionary is walked. It is refused.
    const std::string bytes = ReadBytes(WIMBREL_SOURCE_DIR "/crawler/fuzz/corpus/plistfields_fuzz/key-with-nul.plist");
    // Starts as kFits, so the check below passes only if the parser itself reports the refusal.
    PropertyListShape shape = PropertyListShape::kFits;
    PlistHolder root(ParsePropertyListBytes(bytes.data(), bytes.size(), &shape));
    EXPECT_EQ(root.node, nullptr);
    EXPECT_EQ(static_cast<int>(shape), static_cast<int>(PropertyListShape::kMalformed));
}

TEST(PropertyListShapes, HostileListsAreRefusedBeforeParsing)
{
    BinaryPlistWriter cyclic;
    // The object's number is reserved before its content is written, since the array has to name
    // itself as its only element.
    const uint64_t self = cyclic.Reserve();
    cyclic.Set(self, cyclic.EncodedArray({self}));
    std::string flat = "<plist><array>";
    // The bound is inclusive, so the array gets kMaxPropertyListObjects + 1 elements and exceeds
    // the limit whether or not the array itself is counted.
    for (size_t i = 0; i <= kMaxPropertyListObjects; ++i)
        flat += "<true/>";
    flat += "</array></plist>";
    const std::string nulKey = ReadBytes(WIMBREL_SOURCE_DIR "/importerhelper/tests/data/bad-dictionary-keys.bplist");
    // Each refusal is tried far beyond its limit or just past it. The two generators count levels
    // differently: binary lists are refused from kMaxPropertyListDepth on, XML lists already from
    // two less. The 2^15 copies are fewer strings than the 2^16 accepted further down, so it is
    // their text, 2^15 * 4096 = 2^27 bytes, that makes the list too large.
    struct Case {
        const char* label;
        std::string bytes;
        PropertyListShape shape;
    } cases[] = {
        {"binary, 30,000 deep", NestedBinaryEvent(30000), PropertyListShape::kTooDeep},
        {"XML, 175,000 deep", NestedXMLEvent(175000), PropertyListShape::kTooDeep},
        {"binary, one level too deep", NestedBinaryEvent(kMaxPropertyListDepth), PropertyListShape::kTooDeep},
        {"XML, one level too deep", NestedXMLEvent(kMaxPropertyListDepth - 2), PropertyListShape::kTooDeep},
        {"binary, 2^40 shared strings", SharedBinaryEvent(40), PropertyListShape::kTooLarge},
        {"binary, 2^15 copies of 4 KB", SharedBinaryEvent(15, std::string(4096, 'k')), PropertyListShape::kTooLarge},
        {"XML, too many elements", flat, PropertyListShape::kTooLarge},
        {"binary, a reference cycle", cyclic.Bytes(self), PropertyListShape::kMalformed},
        {"binary, a key holding a NUL", nulKey, PropertyListShape::kMalformed},
    };
    for (const Case& c : cases) {
        PropertyListShape shape = PropertyListShape::kFits;
        PlistHolder root(ParsePropertyListBytes(c.bytes.data(), c.bytes.size(), &shape));
        EXPECT_EQ(root.node, nullptr) << c.label;
        EXPECT_EQ(static_cast<int>(shape), static_cast<int>(c.shape)) << c.label;
    }

    // At the limits the lists are read.
    for (const std::string& bytes : {NestedBinaryEvent(kMaxPropertyListDepth - 1),
                                     NestedXMLEvent(kMaxPropertyListDepth - 3), SharedBinaryEvent(16)}) {
        // Starts at a refusal this time, so an accepted list has to set the shape to kFits.
        PropertyListShape shape = PropertyListShape::kTooDeep;
        PlistHolder root(ParsePropertyListBytes(bytes.data(), bytes.size(), &shape));
        ASSERT_NE(root.node, nullptr);
        EXPECT_EQ(static_cast<int>(shape), static_cast<int>(PropertyListShape::kFits));
    }
    // Accepting the shared list is not enough: its value must also expand in full. The shape
    // argument is optional and left out here.
    const std::string sharedBytes = SharedBinaryEvent(16);
    PlistHolder shared(ParsePropertyListBytes(sharedBytes.data(), sharedBytes.size()));
    ustring comment;
    bool found = false;
    MDImporterUtil::ExtractCFType(plist_dict_get_item(shared.node, "comment"), comment, found);
    // Each of the 65536 strings adds one unit and each of the 65535 separators between them three,
    // 262141 in all.
    EXPECT_EQ(comment.size(), 65536u + 65535u * 3) << "2^16 strings and their separators";
}

// Garbage merely leaves succeeded false, but a list beyond the limits throws out of the extractor,
// so whoever runs one has to be ready for std::length_error.
TEST_F(PropertyListFiles, TooDeepListsAreTheFilesFailure)
{
    ICalExtractor events;
    TarnelloExtractor mail;
    const std::string deepEvent = Write("deep.icalevent", NestedBinaryEvent(30000));
    const std::string deepMail = Write("deep.TNMessageMD", NestedXMLEvent(175000));
    const std::string sharedEvent = Write("shared.icalevent", SharedBinaryEvent(40));
    EXPECT_THROW(RunExtractor(events, deepEvent), std::length_error);
    EXPECT_THROW(RunExtractor(mail, deepMail), std::length_error);
    EXPECT_THROW(RunExtractor(events, sharedEvent), std::length_error);
}

TEST_F(PropertyListFiles, AttributeDictionaryDates)
{
    // The last present date wins; the creation date counts only with its rule.
    std::string both =
        "<plist><dict><key>kMDItemContentCreationDate</key><date>2001-01-01T00:00:10Z</date>"
        "<key>com_microsoft_entourage_messageSent</key><date>2001-01-01T00:00:20Z</date></dict></plist>";
    std::string creationOnly =
        "<plist><dict><key>kMDItemContentCreationDate</key><date>2001-01-01T00:00:10Z</date></dict></plist>";
    for (bool rule : {true, false}) {
        for (const std::string* text : {&both, &creationOnly}) {
            PlistHolder dict(ParsePropertyListBytes(text->data(), text->size()));
            ASSERT_NE(dict.node, nullptr);
            ustring content, title, people, keywords, other, displayName;
            // A value no case expects, which shows that ExtractDict resets the date to 0 when it
            // finds none.
            long date = 7;
            bool found = MDImporterUtil::ExtractDict(dict.node, rule, content, title, people, keywords, other, date,
                                                     displayName);
            // 978307200 is 2001-01-01 00:00:00 UTC. With both dates the sent date, 20 seconds
            // later, wins under either rule. The creation date alone gives 978307210 with the
            // rule, and without it 0 and nothing found.
            long expected = text == &both ? 978307220 : (rule ? 978307210 : 0);
            EXPECT_EQ(date, expected) << rule;
            EXPECT_EQ(found, expected != 0) << rule;
        }
    }
}

}  // namespace
