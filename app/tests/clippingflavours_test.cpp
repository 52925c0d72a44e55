// Clipping flavours from resource forks built here, whole and damaged, and
// the clipping and location files the preview shows from them.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <map>
#include <string>

#include <QTextBrowser>
#include <QTextCursor>

#include "app/preview/clippingflavours.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewviews.h"
#include "app/tests/support/qtsupport.h"
#include <fstream>

#include "foundation/tests/support/file_test_support.h"

namespace {

// Writes the high byte first, as resource forks store numbers: 256 becomes 01 00. A negative value
// keeps its low 16 bits, so -1 becomes FF FF, which the damaged cases use as a count.
void Put16(std::string& out, int value)
{
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// High half first, so the four bytes are big-endian too.
void Put32(std::string& out, uint32_t value)
{
    Put16(out, static_cast<int>(value >> 16));
    Put16(out, static_cast<int>(value & 0xFFFF));
}

// One entry for BuildFork. The type must be exactly four characters: it is copied without a check,
// and the offsets in the map count on that length.
struct Resource {
    std::string type;
    int id;
    std::string data;
};

// A resource fork holding the resources, one type entry per resource.
std::string BuildFork(const std::vector<Resource>& resources)
{
    // The fork is built as a header padded to 256 bytes, then the data, then the map. In the data
    // each resource is preceded by its length in four bytes, and its offset is counted from the
    // start of the data section, not of the file.
    std::string data;
    std::vector<uint32_t> offsets;
    for (const Resource& resource : resources) {
        offsets.push_back(static_cast<uint32_t>(data.size()));
        Put32(data, static_cast<uint32_t>(resource.data.size()));
        data += resource.data;
    }
    std::string map(24, '\0');
    // The 24 bytes before it and these two offsets make 28, so the type list starts straight after
    // them.
    Put16(map, 28);  // type list offset
    Put16(map, 0);   // name list offset
    std::string types;
    // Counts in the map are stored less one: three types are written as 2.
    Put16(types, static_cast<int>(resources.size()) - 1);
    std::string references;
    // Reference lists are located from the start of the type list: 2 bytes of count and 8 for each
    // type. With two resources the first reference lies at 18, and the second, 12 bytes on, at 30.
    const size_t typeListBytes = 2 + 8 * resources.size();
    for (size_t k = 0; k < resources.size(); ++k) {
        types += resources[k].type;
        // Again a count less one: 0 stands for a single resource of this type.
        Put16(types, 0);
        Put16(types, static_cast<int>(typeListBytes + references.size()));
        Put16(references, resources[k].id);
        // Marks the resource as having no name, so the name list is not consulted.
        Put16(references, 0xFFFF);
        // The offset has three bytes; the byte above them holds attributes and stays 0.
        Put32(references, offsets[k] & 0xFFFFFF);
        Put32(references, 0);
    }
    map += types + references;
    std::string fork;
    Put32(fork, 256);
    Put32(fork, static_cast<uint32_t>(256 + data.size()));
    Put32(fork, static_cast<uint32_t>(data.size()));
    Put32(fork, static_cast<uint32_t>(map.size()));
    // Fills the 16 header bytes up to 256, where the first offset says the data begins.
    fork.resize(256, '\0');
    return fork + data + map;
}

// Builds 16 bytes of header ending in the count, then 16 bytes for each flavour: type, two zero
// bytes, id and eight more zeros. The count is a separate argument so that a test can claim more
// flavours than are listed.
std::string Drag(const std::vector<std::pair<std::string, int>>& flavours, int count)
{
    std::string drag(14, '\0');
    Put16(drag, count);
    for (const auto& [type, id] : flavours) {
        drag += type;
        Put16(drag, 0);
        Put16(drag, id);
        drag += std::string(8, '\0');
    }
    return drag;
}

TEST(ClippingFlavours, FlavoursInOrderWithTheirData)
{
    // Two flavours share the id 256, so the data has to be found by type and id together.
    const std::string fork = BuildFork({{"drag", 128, Drag({{"utf8", 256}, {"TEXT", 256}, {"styl", 300}}, 3)},
                                        {"utf8", 256, "caf\xc3\xa9"},
                                        {"TEXT", 256, "plain"}});
    const std::vector<ClippingFlavour> flavours = ReadClippingFlavours(fork);
    ASSERT_EQ(flavours.size(), 2u);  // 'styl' 300 is missing: skipped
    EXPECT_EQ(flavours[0].type, "utf8");
    EXPECT_EQ(flavours[0].data, "caf\xc3\xa9");
    EXPECT_EQ(flavours[1].type, "TEXT");
    EXPECT_EQ(flavours[1].data, "plain");
    EXPECT_EQ(ReadResource(fork, "TEXT", 256).value_or(""), "plain");
    // A missing resource gives no value, which is different from one that is present but empty.
    EXPECT_FALSE(ReadResource(fork, "TEXT", 257).has_value());
}

TEST(ClippingFlavours, DamagedForksGiveNothing)
{
    const std::string good = BuildFork({{"drag", 128, Drag({{"utf8", 256}}, 1)}, {"utf8", 256, "x"}});
    // The first three cases alter just the count. With one flavour the resource is 32 bytes long,
    // while a count of 2 needs 48. The cuts take half of the last reference, or leave 10 bytes
    // where the header needs 16.
    const struct {
        const char* name;
        std::string fork;
    } cases[] = {
        {"negative count", BuildFork({{"drag", 128, Drag({{"utf8", 256}}, -1)}, {"utf8", 256, "x"}})},
        {"count past the resource", BuildFork({{"drag", 128, Drag({{"utf8", 256}}, 2)}, {"utf8", 256, "x"}})},
        {"huge count", BuildFork({{"drag", 128, Drag({{"utf8", 256}}, 32767)}, {"utf8", 256, "x"}})},
        {"no drag resource", BuildFork({{"utf8", 256, "x"}})},
        {"cut inside the map", good.substr(0, good.size() - 6)},
        {"cut inside the header", good.substr(0, 10)},
        {"empty", std::string()},
    };
    for (const auto& test : cases)
        EXPECT_TRUE(ReadClippingFlavours(test.fork).empty()) << test.name;
    // The undamaged fork is read properly, so the empty results above come from the damage and not
    // from the builder.
    EXPECT_EQ(ReadClippingFlavours(good).size(), 1u);
}

TEST(ClippingFlavours, TheForkComesFromTheExtendedAttribute)
{
    ScratchFolder dir;
    const std::string path = dir / "note.textClipping";
    std::ofstream(path) << "";
    // A file without the attribute yields an empty fork, not an error.
    EXPECT_TRUE(ReadResourceFork(path).empty());
    const std::string fork = BuildFork({{"drag", 128, Drag({{"utf8", 256}}, 1)}, {"utf8", 256, "hello"}});
    // Tries a harmless attribute first. If that fails the file system can't hold any and the test
    // is skipped; once it works, storing the real fork has to succeed.
    if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no extended attributes here";
    ASSERT_EQ(setxattr(path.c_str(), kResourceForkAttribute, fork.data(), fork.size(), 0), 0);
    EXPECT_EQ(ReadResourceFork(path), fork);
}

// A file with that fork; false where the file system keeps no attributes.
bool WriteWithFork(const std::string& path, const std::string& fork)
{
    // The file itself stays empty, so whatever the preview shows can come from nowhere but the
    // fork.
    std::ofstream(path) << "";
    return setxattr(path.c_str(), kResourceForkAttribute, fork.data(), fork.size(), 0) == 0;
}

TEST(ClippingFlavours, ClippingsAndLocationFilesArePreviewedFromTheirFlavours)
{
    TestApplication();
    ScratchFolder dir;
    PreviewController preview(nullptr, nullptr);
    preview.GetContainerView()->show();

    // UTF-16 with a little-endian mark: every character.
    std::string utf16 = "\xff\xfe";
    for (char16_t c : std::u16string(u"caf\u00e9 \u20ac plover")) {
        // Low byte first, to agree with the mark: the euro sign, 20AC, is stored as AC 20.
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    const std::string clipping = dir / "note.textClipping";
    if (!WriteWithFork(clipping, BuildFork({{"drag", 128, Drag({{"ut16", 256}}, 1)}, {"ut16", 256, utf16}})))
        GTEST_SKIP() << "no extended attributes here";
    // Set once and kept for the files that follow; the rich text below is searched for the same
    // word.
    preview.SetSearchString(QStringLiteral("plover"));
    ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(clipping), -1));
    ASSERT_EQ(preview.CurrentPane(), PreviewController::Pane::kText);
    EXPECT_EQ(preview.TextView()->toPlainText(), QString::fromUtf16(u"caf\u00e9 \u20ac plover"));
    // Highlighting goes on after the file is shown, so the positions are read when it has
    // finished.
    ASSERT_TRUE(PumpUntil([&] { return preview.HighlightingDone(); }));
    EXPECT_EQ(preview.FoundWordsPosition().size(), 1u);

    // Only rich text: shown with its bold run.
    const std::string rich = dir / "rich.textClipping";
    ASSERT_TRUE(WriteWithFork(rich, BuildFork({{"drag", 128, Drag({{"RTF ", 256}}, 1)},
                                               {"RTF ", 256, "{\\rtf1 a {\\b bold plover} b}"}})));
    ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(rich), -1));
    // The RTF control words and braces must not appear in the text.
    EXPECT_EQ(preview.TextView()->toPlainText(), QStringLiteral("a bold plover b"));
    ASSERT_TRUE(PumpUntil([&] { return preview.HighlightingDone(); }));
    EXPECT_EQ(preview.FoundWordsPosition().size(), 1u);
    QTextCursor cursor(preview.TextView()->document());
    cursor.setPosition(6);  // after "a bold"
    // A cursor reports the format of the character before it, so position 6 describes the "d" of
    // "bold" and position 1 the plain "a".
    EXPECT_GE(cursor.charFormat().fontWeight(), QFont::Bold);
    cursor.setPosition(1);  // after "a"
    EXPECT_LT(cursor.charFormat().fontWeight(), QFont::Bold);

    // Only Mac text: decoded as Mac Roman.
    const std::string roman = dir / "old.textClipping";
    // In Mac Roman the byte 8E is an accented e. By itself it isn't valid UTF-8, so a UTF-8
    // reading would fail the check.
    ASSERT_TRUE(WriteWithFork(roman, BuildFork({{"drag", 128, Drag({{"TEXT", 256}}, 1)}, {"TEXT", 256, "caf\x8e"}})));
    ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(roman), -1));
    EXPECT_EQ(preview.TextView()->toPlainText(), QString::fromUtf16(u"caf\u00e9"));

    // A damaged fork: an empty text, no crash.
    const std::string damaged = dir / "bad.textClipping";
    // Claims 400 flavours and holds one. The update still succeeds, and the text of the file shown
    // before must be gone.
    ASSERT_TRUE(WriteWithFork(damaged, BuildFork({{"drag", 128, Drag({{"utf8", 256}}, 400)}, {"utf8", 256, "x"}})));
    ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(damaged), -1));
    EXPECT_TRUE(preview.TextView()->toPlainText().isEmpty());

    // A web location is shown as a link, not loaded.
    const std::string location = dir / "site.webloc";
    // The angle brackets test escaping: put into the page as they stand, the last part would be
    // taken for a tag and vanish from the visible text.
    ASSERT_TRUE(WriteWithFork(location, BuildFork({{"drag", 128, Drag({{"url ", 256}}, 1)},
                                                   {"url ", 256, "https://example.invalid/<page>"}})));
    ASSERT_TRUE(preview.UpdatePreviewWithFile(QString::fromStdString(location), -1));
    ASSERT_EQ(preview.CurrentPane(), PreviewController::Pane::kWeb);
    EXPECT_EQ(preview.WebView()->toPlainText().trimmed(), QStringLiteral("https://example.invalid/<page>"));
    // Empty means that showing the link didn't even try to load something that then had to be
    // refused.
    EXPECT_TRUE(preview.WebView()->RefusedResources().isEmpty());
}

} // namespace
