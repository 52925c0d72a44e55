// The importer plug-ins shipped with the system (text, web pages, office
// documents) as the crawler's importer extractor finds and runs them: MIME
// types from shared-mime-info by name or content, subclasses served by the
// plug-in claiming their parent, and the text and fields of each kind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "crawler/importerextractor.h"
#include "crawler/mimetypes.h"
#include "crawler/tests/support/crawler_test_support.h"
#include "crawler/tests/support/officedocuments.h"

namespace {

// The plug-ins come from the build tree, so they have to be built before these tests run.
const std::string kImporterFolder = WIMBREL_BINARY_DIR "/lib/wimbrel/importers";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test a scratch folder and its own extractor. The extractor is made in the
// constructor, so it is ready before the test body starts, and gtest creates a new fixture object
// for every test.
class ContentImportersTest : public CrawlerScratch {
protected:
    ContentImportersTest()
    {
        // The one folder named is the build's own, and the callback ignores the string it is
        // handed.
        ImporterManager::Settings settings{{kImporterFolder}, {}, [](const std::string&) {}};
        // The extractor takes over the manager, so the two live and end together with the fixture.
        mExtractor = std::make_unique<MDImporterExtractor>(std::make_unique<ImporterManager>(true, settings));
    }
    std::unique_ptr<MDImporterExtractor> mExtractor;
};

TEST_F(ContentImportersTest, MimeTypesByNameThenByContent)
{
    // ForFile gets the path and the name separately: the name is matched first, and the bytes at
    // the path count when the name settles nothing.
    EXPECT_EQ(MimeTypes::ForFile(Write("notes.md", "# x"), "notes.md"), "text/markdown");
    // The name wins over the content.
    EXPECT_EQ(MimeTypes::ForFile(Write("page.md", "<html><body>x</body></html>"), "page.md"), "text/markdown");
    EXPECT_EQ(MimeTypes::ForFile(Write("copyright", "Copyright 2024 Ann\nFree to copy.\n"), "copyright"),
              "text/plain");
    // An extension no type claims is looked at by content too.
    EXPECT_EQ(MimeTypes::ForFile(Write("blob.zzz", "plain words"), "blob.zzz"), "text/plain");
    EXPECT_EQ(MimeTypes::ForFile(Write("site.cfg", "[paths]\nroot = /srv\n"), "site.cfg"), "text/plain");
    // Bytes that are neither text nor a known format give an empty type. The length keeps the NULs
    // inside the string, which would otherwise end after two bytes.
    EXPECT_EQ(MimeTypes::ForFile(Write("raw.zzz", std::string("\x01\x02\x00\xff\xfe\x00\x80\x81", 8)), "raw.zzz"), "");
    // The literal is split after \x7F because the E of ELF is a hex digit and would be read as
    // part of the escape.
    EXPECT_EQ(MimeTypes::ForFile(Write("binary", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10)), "binary"),
              "application/x-executable");
    EXPECT_EQ(MimeTypes::ForFile(Write("prog.zzz", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10)), "prog.zzz"),
              "application/x-executable");
    const std::vector<std::string> parents = MimeTypes::Parents("text/x-python");
    EXPECT_NE(std::find(parents.begin(), parents.end(), "text/plain"), parents.end());
    // A text type that declares no parent still counts as a kind of text/plain, as
    // shared-mime-info defines it. That lets the text plug-in serve types it has never heard of.
    EXPECT_EQ(MimeTypes::Parents("text/x-nothing-declares-this"), std::vector<std::string>{"text/plain"});
}

TEST_F(ContentImportersTest, TextOfEveryKindThatIsPlainText)
{
    // Python, shell and JSON count as source code, the others as plain text, XML among them. The
    // last three cases are about bytes: text that is not UTF-8 is converted (0xDF becomes a sharp
    // s), valid UTF-8 next to stray bytes is kept while each stray 0xE9 becomes an e with an acute
    // accent, and a NUL becomes a blank, so the text after it is not lost.
    struct Case {
        const char* name;
        std::string bytes;
        WBItemType type;
        const char* content;
    } cases[] = {
        {"guide.md", "# Setup\n\nRun the *quokka* installer.\n", kWBItemPlainText, "quokka"},
        {"tool.py", "def main():\n    print('wombat')\n", kWBItemSourceCode, "wombat"},
        {"run.sh", "#!/bin/sh\necho numbat\n", kWBItemSourceCode, "numbat"},
        {"index.rst", "Title\n=====\n\nbilby text\n", kWBItemPlainText, "bilby"},
        {"data.json", "{\"animal\": \"dugong\"}", kWBItemSourceCode, "dugong"},
        {"feed.xml", "<?xml version=\"1.0\"?><a>potoroo</a>", kWBItemPlainText, "potoroo"},
        {"copyright", "Format: https://example.org\nLicense: GPL-2+\n General Public License text\n",
         kWBItemPlainText, "General Public License"},
        {"NOTES", "no extension, plain text about a quoll\n", kWBItemPlainText, "quoll"},
        {"setup.cfg", "[metadata]\nname = bandicoot\n", kWBItemPlainText, "bandicoot"},
        {"gloss.ist", "% index style\npreamble \"\\\\begin{theglossary}\" % cassowary\n", kWBItemPlainText,
         "cassowary"},
        {"grammar.lox", "fun greet() { print \"echidna\"; }\n", kWBItemPlainText, "echidna"},
        {"latin1.txt", "Stra\xDF" "e und s\xFBr", kWBItemPlainText, "Stra\xC3\x9F" "e und s\xC3\xBBr"},
        {"stray.txt", "caf\xC3\xA9 cr\xC3\xA8me \xE9t\xE9", kWBItemPlainText, "caf\xC3\xA9 cr\xC3\xA8me \xC3\xA9t\xC3\xA9"},
        {"nul.txt", std::string("ab\0c", 4), kWBItemPlainText, "ab c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtractorResult r = RunExtractor(*mExtractor, Write(c.name, c.bytes));
        EXPECT_TRUE(r.accepted);
        EXPECT_TRUE(r.succeeded);
        EXPECT_EQ(r.type, c.type);
        // Each case looks for one telling part of the text, so markup kept around it does not
        // matter.
        EXPECT_TRUE(Has(r.content, c.content)) << r.content;
    }
    // RTF is a subclass of text/plain too, but its own reader serves it.
    ExtractorResult rtf = RunExtractor(*mExtractor, Write("letter.rtf", "{\\rtf1 hello}"));
    EXPECT_TRUE(rtf.accepted);
    EXPECT_EQ(rtf.type, kWBItemWordProcessing);
    // Accepted and succeeded are separate answers: the file is claimed and typed as word
    // processing, yet reading it yields no success here.
    EXPECT_FALSE(rtf.succeeded);
    // Neither text nor a known type: nobody claims it.
    WBItemType type = kWBItemOtherFile;
    // The claim itself is refused, before any reading. An executable is turned away with or
    // without an extension, and so are raw bytes under an extension that says nothing about them.
    EXPECT_FALSE(mExtractor->CanExtractContent(
        CFileSpec(Write("program", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10)), false), type));
    EXPECT_FALSE(mExtractor->CanExtractContent(
        CFileSpec(Write("module.zzz", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10)), false), type));
    EXPECT_FALSE(
        mExtractor->CanExtractContent(CFileSpec(Write("raw.bug", std::string("\x01\x02\x00\xff\xfe\x00\x80", 7)), false), type));
}

// Outside a crawl (a preview), a link the user opens is read where it leads,
// whichever importer reads it.
TEST_F(ContentImportersTest, ALinkIsReadWhereItLeadsOutsideACrawl)
{
    // One target for each kind of plug-in: text, web page and office document. All three contain
    // the word wallaby, so one check serves the whole loop.
    Write("real-note.txt", "a wallaby note\n");
    Write("real-page.html", "<html><body><p>a wallaby page</p></body></html>");
    MakeDocx(Path("real-letter.docx"), "<w:p><w:r><w:t>a wallaby letter</w:t></w:r></w:p>", "A letter", "Bob", "");
    for (const char* name : {"note.txt", "page.html", "letter.docx"}) {
        SCOPED_TRACE(name);
        const std::string target = Path(std::string("real-") + name);
        const std::string link = Path(name);
        // The link keeps the extension of its target, note.txt leading to real-note.txt, so both
        // names point to the same importer.
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ExtractorResult r = RunExtractor(*mExtractor, link);
        EXPECT_TRUE(r.succeeded);
        EXPECT_TRUE(Has(r.content, "wallaby")) << r.content;
    }
}

TEST_F(ContentImportersTest, WebPagesGiveTextTitleAndMetaFieldsWithoutScripts)
{
    // Every part that must stay out of the text carries a word found nowhere else on the page:
    // shoebill in the style, kakapo in the head script, takahe in the body script. The two blanks
    // in the title test that runs of white space are folded.
    const std::string page =
        "<!DOCTYPE html><html><head><title>Harbour  Report</title>"
        "<meta name=\"author\" content=\"Ann Lee\"><meta name=\"keywords\" content=\"tides, boats\">"
        "<meta name=\"description\" content=\"Weekly notes\">"
        "<style>.x { color: shoebill }</style><script>var kakapo = 1;</script></head>"
        "<body><h1>Ferries</h1><p>The ferry left at dawn.<br>Caf\xC3\xA9 closed.</p>"
        "<script>document.write('takahe')</script><p>&amp; more &eacute;</p></body></html>";
    ExtractorResult r = RunExtractor(*mExtractor, Write("report.html", page));
    ASSERT_TRUE(r.succeeded);
    EXPECT_EQ(r.type, kWBItemWebPage);
    // The heading, the paragraph and the line break each start a new line, so words from
    // neighbouring blocks do not run together.
    EXPECT_TRUE(Has(r.content, "Ferries\nThe ferry left at dawn.\nCaf\xC3\xA9 closed.")) << r.content;
    EXPECT_TRUE(Has(r.content, "& more \xC3\xA9")) << r.content;
    // The title is on this list too: it goes into its own field and is not repeated in the
    // content.
    for (const char* hidden : {"kakapo", "takahe", "shoebill", "Harbour"})
        EXPECT_FALSE(Has(r.content, hidden)) << hidden << " in " << r.content;
    EXPECT_EQ(r.title, "Harbour Report");
    EXPECT_EQ(r.people, "Ann Lee");
    // The keywords are split at the comma, the blank after it is removed, and the parts are joined
    // with the separator used for fields of several values.
    EXPECT_EQ(r.keywords, "tides" + kSeparatorUtf8 + "boats");
    EXPECT_EQ(r.other, "Weekly notes");

    // No declared character set: valid UTF-8 is UTF-8, other bytes Windows-1252.
    EXPECT_TRUE(Has(RunExtractor(*mExtractor, Write("u.htm", "<p>na\xC3\xAFve</p>")).content, "na\xC3\xAFve"));
    // The byte 0x80 settles which set is assumed: it is the euro sign in Windows-1252 but a
    // control character in ISO-8859-1.
    EXPECT_TRUE(Has(RunExtractor(*mExtractor, Write("w.htm", "<p>na\xEFve \x80</p>")).content,
                    "na\xC3\xAFve \xE2\x82\xAC"));
    EXPECT_TRUE(Has(RunExtractor(*mExtractor, Write("x.xhtml",
                                                    "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
                                                    "<head><title>X</title></head><body><p>kea</p></body></html>"))
                        .content,
                    "kea"));
}

TEST_F(ContentImportersTest, OfficeDocumentsGiveTextAndCoreProperties)
{
    // Covers the elements that stand for white space: text:s with a count of 2 gives two blanks,
    // text:tab a tab and text:line-break a newline. A span adds nothing of its own.
    MakeOdt(Path("minutes.odt"),
            "<text:h>Minutes</text:h><text:p>Budget<text:s text:c=\"2\"/>for the <text:span>takahe</text:span>"
            "<text:tab/>project<text:line-break/>approved</text:p>",
            "Board minutes", "Zo\xC3\xAB", {"budget", "birds"});
    ExtractorResult odt = RunExtractor(*mExtractor, Path("minutes.odt"));
    ASSERT_TRUE(odt.succeeded);
    EXPECT_EQ(odt.type, kWBItemWordProcessing);
    // Compared in full, since a lost or doubled blank would escape a search for a part. The
    // heading and the paragraph each end with a newline.
    EXPECT_EQ(odt.content, "Minutes\nBudget  for the takahe\tproject\napproved\n");
    EXPECT_EQ(odt.title, "Board minutes");
    EXPECT_EQ(odt.people, "Zo\xC3\xAB");
    EXPECT_EQ(odt.keywords, "budget" + kSeparatorUtf8 + "birds");

    // Deleted text and field instructions are in the document but not part of what a reader sees,
    // so neither removed nor PAGE may turn up. The two runs of the first paragraph are joined
    // without a break.
    MakeDocx(Path("letter.docx"),
             "<w:p><w:r><w:t>Dear kiwi</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\"> friends</w:t></w:r></w:p>"
             "<w:p><w:r><w:delText>removed</w:delText><w:instrText>PAGE</w:instrText><w:t>Caf\xC3\xA9</w:t></w:r></w:p>",
             "A letter", "Bob", "post; mail");
    ExtractorResult docx = RunExtractor(*mExtractor, Path("letter.docx"));
    ASSERT_TRUE(docx.succeeded);
    EXPECT_EQ(docx.type, kWBItemWordProcessing);
    EXPECT_EQ(docx.content, "Dear kiwi\t friends\nCaf\xC3\xA9\n");
    EXPECT_EQ(docx.title, "A letter");
    EXPECT_EQ(docx.people, "Bob");
    // Here the keywords are one string, split at the semicolon with the blank trimmed; the ODT
    // file above lists them one by one.
    EXPECT_EQ(docx.keywords, "post" + kSeparatorUtf8 + "mail");

    // Not an archive, or an archive without the document: no text from the importer.
    EXPECT_FALSE(RunExtractor(*mExtractor, Write("broken.docx", "PK not really")).succeeded);
    // A well-formed archive with the right mimetype entry but no document inside. Reading it has
    // to end as a failure, just as for the file that merely begins with the letters PK.
    MakeZip(Path("empty.odt"), {{"mimetype", "application/vnd.oasis.opendocument.text"}});
    EXPECT_FALSE(RunExtractor(*mExtractor, Path("empty.odt")).succeeded);
}

}  // namespace
