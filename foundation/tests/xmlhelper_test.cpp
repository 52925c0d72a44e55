/*
 * Checks the XML tree helpers built on Mini-XML: saving and loading documents, typed values in
 * elements and attributes, the escape for control characters, and date texts. Several tests run
 * two routes on the same input and demand equal results: the text writers against Mini-XML's own
 * writer, and the direct loader against the parser. Their random input comes from generators with
 * fixed seeds, so a failing round can be repeated. Trees are held by owning handles; a root is
 * released from its handle when it is wrapped into a document, which then gets a handle of its
 * own. Each test builds its own trees, so the tests can run in any order.
 */
#include "foundation/net/xmlhelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/tests/support/xmltree.h"

namespace {

// The stored text of the first element of that name.
std::string StoredText(mxml_node_t* parent, const char* name)
{
    // Reads what the tree really holds, with control characters still escaped, whereas GetString
    // can undo the escape. A missing element, an empty one and one whose first child has no text
    // all give the empty string.
    mxml_node_t* element = XMLHelper::GetElement(parent, name);
    if (!element || !mxmlGetFirstChild(element))
        return std::string();
    const char* text = mxmlGetOpaque(mxmlGetFirstChild(element));
    return text ? text : "";
}

// Element names of the random trees below.
const char* const kRandomNames[] = {"Document", "ID", "Rank", "Path", "a", "Item"};

// Every byte value but zero.
std::string EveryByte()
{
    std::string bytes;
    // The counter is an int because an 8-bit one could never reach 256. Zero is left out since
    // these texts are also passed as C strings, which it would end. The result has 255 bytes.
    for (int c = 1; c < 256; ++c)
        bytes += static_cast<char>(c);
    return bytes;
}

TEST(XMLHelperDocument, SavedWithTheFrameWhitespace)
{
    Tree root(mxmlNewElement(MXML_NO_PARENT, "Root"));
    XMLHelper::AddString(root.get(), "Name", std::string("a < b & c"));
    mxml_node_t* list = XMLHelper::AddElement(root.get(), "List");
    XMLHelper::AddInt(list, "Item", 1);
    XMLHelper::AddElement(list, "Empty");
    // The document takes over the root, so the handle must let go of it first; from then on the
    // handle of the document frees both.
    mxml_node_t* document = XMLHelper::NewXML(root.release());
    Tree holder(document);

    // Elements holding elements are spread over lines and indented by tabs. A text stays on the
    // line of its tags, because whitespace added there would become part of the value.
    EXPECT_EQ(Saved(document),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root>\n\t<Name>a &lt; b &amp; c</Name>\n"
              "\t<List>\n\t\t<Item>1</Item>\n\t\t<Empty />\n\t</List>\n</Root>\n");
}

// Messages are written without Mini-XML's writer, byte for byte as it
// writes them: random trees of elements and texts (every byte value, the
// escaped characters, empty texts and elements, mixed content, nesting past
// the deepest indent), and trees it must still write itself.
TEST(XMLHelperDocument, SavedAsMiniXMLSavesIt)
{
    std::mt19937 random(55);
    const char* const* names = kRandomNames;
    const std::string bytes = EveryByte();
    const std::string texts[] = {"", "plain", "a < b & c > \"d\" 'e'", bytes, "caf\xC3\xA9 \xEF\xBB\xBF", "\n\t "};
    for (int round = 0; round < 300; ++round) {
        Tree root(mxmlNewElement(MXML_NO_PARENT, "Root"));
        // Elements are added here and never taken out, so a text or element can land in any
        // earlier element. That is what produces mixed content.
        std::vector<mxml_node_t*> open = {root.get()};
        const int nodes = static_cast<int>(random() % 60);
        // Rounds 0, 50, 100 and so on up to 250 build one chain of 300 elements, each inside the
        // last.
        const bool deep = round % 50 == 0;
        for (int i = 0; i < (deep ? 300 : nodes); ++i) {
            mxml_node_t* parent = deep ? open.back() : open[random() % open.size()];
            // About a third of the nodes are texts; deep rounds have none, so their chain is not
            // interrupted.
            if (!deep && random() % 3 == 0)
                mxmlNewOpaque(parent, texts[random() % 6].c_str());
            else
                open.push_back(mxmlNewElement(parent, names[random() % 6]));
        }
        // Rounds 3, 10, 17 and so on put an attribute on the newest element, so trees with
        // attributes are compared as well.
        if (round % 7 == 3)
            mxmlElementSetAttr(open.back(), "kind", "x");
        mxml_node_t* document = XMLHelper::NewXML(root.release());
        Tree holder(document);
        std::string fast, minixml;
        ASSERT_TRUE(XMLHelper::SaveToString(document, fast));
        // Mini-XML's writer leaves U+FEFF as its three bytes EF BB BF. The loop below turns them
        // into the eight characters of the reference that SaveToString writes; these are plain
        // ASCII, so searching on from the same position cannot find the replacement again.
        ASSERT_TRUE(XMLHelper::SaveToStringByMiniXML(document, minixml));
        // The one change made after Mini-XML's writer.
        for (size_t at = minixml.find("\xEF\xBB\xBF"); at != std::string::npos; at = minixml.find("\xEF\xBB\xBF", at))
            minixml.replace(at, 3, "&#xFEFF;");
        ASSERT_TRUE(fast == minixml) << "round " << round << ":\n" << fast << "\n----\n" << minixml;
        // An element alone, not in a document.
        std::string element, elementByMiniXML;
        // The first child of the document is Root. It is only borrowed here and still belongs to
        // the document.
        ASSERT_TRUE(XMLHelper::SaveToString(mxmlGetFirstChild(document), element));
        ASSERT_TRUE(XMLHelper::SaveToStringByMiniXML(mxmlGetFirstChild(document), elementByMiniXML));
        for (size_t at = elementByMiniXML.find("\xEF\xBB\xBF"); at != std::string::npos;
             at = elementByMiniXML.find("\xEF\xBB\xBF", at))
            elementByMiniXML.replace(at, 3, "&#xFEFF;");
        ASSERT_TRUE(element == elementByMiniXML) << "round " << round;
    }
}

// A document written straight as text is the one the same tree saves to,
// with either writer: random nestings of elements (empty ones, nesting past
// the deepest indent) and leaves of every kind, texts of every byte value,
// the escaped characters, U+FEFF and empty texts, with and without the
// control-character escape.
TEST(XMLHelperDocument, TextWriterWritesAsTheTreeIsSaved)
{
    std::mt19937 random(5555);
    const char* const* names = kRandomNames;
    // The last two texts try the search for U+FEFF: one hides EF BB BF behind another EF, so a
    // search that gives up after the first EF misses it, and the other ends before the third byte.
    const std::string texts[] = {"",        "plain", "a < b & c > \"d\" 'e'", EveryByte(), "caf\xC3\xA9 \xEF\xBB\xBF",
                                 "\n\t ", "\x7F\x01x", "\xEF\xEF\xBB\xBF\xBB", "\xEF\xBB"};
    constexpr size_t kTexts = sizeof texts / sizeof texts[0];
    for (int round = 0; round < 300; ++round) {
        Tree root(mxmlNewElement(MXML_NO_PARENT, "Root"));
        // A true stack this time: its last entry is the element the writer has open, and the two
        // must move together or values would land in different places.
        std::vector<mxml_node_t*> open = {root.get()};
        XMLTextWriter writer;
        writer.Open("Root");
        const bool deep = round % 50 == 0;
        const int steps = deep ? 300 : static_cast<int>(random() % 80);
        for (int i = 0; i < steps; ++i) {
            const char* name = names[random() % 6];
            // Nine kinds: 0 opens, 1 closes, 2 and 3 write a string, and 4 to 8 write int, int64,
            // float, bool and date. A close drawn while Root alone is open falls through to the
            // string branch, so Root is never closed here. Deep rounds only open.
            const unsigned kind = deep ? 0 : static_cast<unsigned>(random() % 9);
            if (kind == 0) {
                open.push_back(XMLHelper::AddElement(open.back(), name));
                writer.Open(name);
            } else if (kind == 1 && open.size() > 1) {
                open.pop_back();
                writer.Close();
            } else if (kind <= 3) {
                const std::string& text = texts[random() % kTexts];
                const bool escape = random() % 2 == 0;
                XMLHelper::AddString(open.back(), name, text, escape);
                writer.AddString(name, text, escape);
            } else if (kind == 4) {
                // The remainder is at most 1,999,999,999 and fits an int, so the cast is exact and
                // the values run from -1,000,000,000 to 999,999,999.
                const int value = static_cast<int>(random() % 2000000000u) - 1000000000;
                XMLHelper::AddInt(open.back(), name, value);
                writer.AddInt(name, value);
            } else if (kind == 5) {
                // A factor below 2^31 shifted by 31 stays below 2^62, so neither the shift nor the
                // change of sign can overflow. Nearly all the values need more than 32 bits.
                const int64_t value = (static_cast<int64_t>(random() % (1u << 31)) << 31) * (random() % 2 ? 1 : -1);
                XMLHelper::AddInt64(open.back(), name, value);
                writer.AddInt64(name, value);
            } else if (kind == 6) {
                // Thousandths from -1000.000 to 999.999, which tries the sign and the decimals of
                // the float text.
                const float value = static_cast<float>(static_cast<int>(random() % 2000000) - 1000000) / 1000.0f;
                XMLHelper::AddFloat(open.back(), name, value);
                writer.AddFloat(name, value);
            } else if (kind == 7) {
                const bool value = random() % 2 == 0;
                XMLHelper::AddBool(open.back(), name, value);
                writer.AddBool(name, value);
            } else {
                // Subtracting 2^31 from a 32-bit number gives times on both sides of 1970, from
                // December 1901 to January 2038.
                const XMLHelper::DateTime value = static_cast<XMLHelper::DateTime>(random()) - (1LL << 31);
                XMLHelper::AddDateTime(open.back(), name, value);
                writer.AddDateTime(name, value);
            }
        }
        mxml_node_t* document = XMLHelper::NewXML(root.release());
        Tree holder(document);
        std::string byMiniXML;
        ASSERT_TRUE(XMLHelper::SaveToStringByMiniXML(document, byMiniXML));
        for (size_t at = byMiniXML.find("\xEF\xBB\xBF"); at != std::string::npos;
             at = byMiniXML.find("\xEF\xBB\xBF", at))
            byMiniXML.replace(at, 3, "&#xFEFF;");
        // Elements opened in the loop may still be open, and Root always is. Finish has to close
        // them all for the text to equal the complete tree.
        const std::string written = writer.Finish();
        // Compared inside ASSERT_TRUE with both texts added by hand, so they are shown with their
        // line breaks, not as escaped strings.
        ASSERT_TRUE(written == Saved(document)) << "round " << round << ":\n" << written << "\n----\n" << Saved(document);
        ASSERT_TRUE(written == byMiniXML) << "round " << round;
    }
}

// A tree's nodes, one a line: depth, kind, name or text, attributes.
void DescribeNodes(mxml_node_t* node, int depth, std::string& out)
{
    // Siblings are walked by the loop and only children by recursion, so the stack use follows the
    // depth of the tree and not its number of nodes.
    for (; node; node = mxmlGetNextSibling(node)) {
        out += std::string(static_cast<size_t>(depth), ' ');
        if (mxmlGetType(node) == MXML_ELEMENT) {
            out += "element [" + std::string(mxmlGetElement(node)) + "]";
            for (int i = 0; i < mxmlElementGetAttrCount(node); ++i) {
                const char* name = nullptr;
                const char* value = mxmlElementGetAttrByIndex(node, i, &name);
                out += std::string(" ") + name + "=[" + value + "]";
            }
            out += '\n';
            DescribeNodes(mxmlGetFirstChild(node), depth + 1, out);
        } else if (mxmlGetType(node) == MXML_OPAQUE) {
            // The brackets make an empty text and whitespace at either end visible: an empty text
            // node gives "text []", while no node gives no line.
            out += "text [" + std::string(mxmlGetOpaque(node)) + "]\n";
        } else {
            // Nodes of other kinds are compared by their kind number alone, not by their content.
            out += "kind " + std::to_string(mxmlGetType(node)) + "\n";
        }
    }
}

// What a load gave: nothing, or the tree of its top node.
std::string Loaded(mxml_node_t* top)
{
    if (!top)
        return "nothing";
    // A result still hanging under another node is marked, so two loaders that differ only in
    // detaching the top do not compare as equal.
    std::string out = mxmlGetParent(top) ? "with a parent\n" : "";
    // The top must stand alone; the description would otherwise run on into its siblings.
    EXPECT_EQ(mxmlGetNextSibling(top), nullptr);
    DescribeNodes(top, 0, out);
    return out;
}

// Texts as the tree writers write them load into the nodes the parser
// makes of them without the parser; other texts (controls, other references
// and markup, bytes that are not UTF-8 the parser keeps, long runs, anything
// not well-formed) go to the parser.
TEST(XMLHelperDocument, WrittenTextLoadsAsTheParserLoadsIt)
{
    // Most cases begin with exactly this declaration. Near the end some use a shorter one, none at
    // all, or put a space before it, to see that the loaders still agree.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // Both loaders must agree on each text, well-formed or not. Among the byte cases, C0 AF and F0
    // 8F BF BF are longer forms than their characters need, ED A0 80 stands for a surrogate, F4 90
    // 80 80 is U+110000, one past the last character, and C3 and E2 80 stop in the middle of a
    // character.
    std::vector<std::string> cases = {
        "",
        declaration,
        declaration + "\n",
        declaration + "<a />",
        declaration + "<a/>",
        declaration + "<a ></a>",
        declaration + "<a></a>",
        declaration + "\n<a>x</a>\n",
        declaration + "\n\t <a>x</a>\n\n\t",
        declaration + "x<a>x</a>",
        declaration + "<a>x</a>x",
        declaration + "<a>x</a><b />",
        declaration + "<a>x</a>\n<b />\n",
        declaration + "<a>x</b>",
        declaration + "<a><b>x</a></b>",
        declaration + "<a>x",
        declaration + "<a><b /></a></a>",
        declaration + "<a>&amp;&lt;&gt;&quot;&apos;</a>",
        declaration + "<a>&amp;&lt;&gt;&quot;</a>",
        declaration + "<a>&#65;&#x42;</a>",
        declaration + "<a>&#xFEFF;</a>",
        declaration + "<a>&amp</a>",
        declaration + "<a>&</a>",
        declaration + "<a>a > b</a>",
        declaration + "<a>\r\n</a>",
        declaration + "<a>\x01</a>",
        declaration + "<a>\x7F</a>",
        declaration + "<a>caf\xC3\xA9 \xE2\x80\x96 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD</a>",
        declaration + "<a>\xFF</a>",
        declaration + "<a>\xFE</a>",
        declaration + "<a>\x80</a>",
        declaration + "<a>\xC0\xAF</a>",
        declaration + "<a>\xC3</a>",
        declaration + "<a>\xE2\x80</a>",
        declaration + "<a>\xED\xA0\x80</a>",
        declaration + "<a>\xEF\xBB\xBF</a>",
        declaration + "<a>\xEF\xBF\xBE\xEF\xBF\xBF</a>",
        declaration + "<a>\xF0\x8F\xBF\xBF</a>",
        declaration + "<a>\xF4\x90\x80\x80</a>",
        declaration + "<a>\xF5\x80\x80\x80</a>",
        declaration + "<\xC3\xA9 />",
        declaration + "<a x=\"1\">y</a>",
        declaration + "<a><!-- c --></a>",
        declaration + "<a><![CDATA[x]]></a>",
        declaration + "<a><?pi x?></a>",
        declaration + "<1a />",
        declaration + "<a.b-c:d_1>x</a.b-c:d_1>",
        declaration + "<a>" + std::string(40000, 'y') + "</a>",
        declaration + "<a>" + std::string(70000, 'y') + "</a>",
        "<?xml version=\"1.0\"?><a>x</a>",
        declaration + "\n<a>" + [] {
            // 5,000 small elements, each on its own line, so that there is a whitespace text
            // between every two of them.
            std::string many;
            for (int i = 0; i < 5000; ++i)
                many += "\n\t<b>text " + std::to_string(i) + "</b>";
            return many;
        }() + "\n</a>\n",
        "<a>x</a>",
        " " + declaration + "<a />",
    };
    std::mt19937 random(777);
    // The order matters: two rounds in three draw from the first six entries alone, so texts with
    // control characters, U+FEFF or a carriage return must stay behind them.
    const std::string texts[] = {"",           "plain",          "a < b & c > \"d\" 'e'", "\n\t ",
                                 "caf\xC3\xA9", "/tmp/a b/c.txt", " lead and trail ",     "&amp;",
                                 "\x01\x1f",    "\xEF\xBB\xBF",   "\x7F",                  "a\rb",
                                 EveryByte()};
    for (int round = 0; round < 300; ++round) {
        XMLTextWriter writer;
        // No root is opened first, so a round may call the writer for no element at all or for
        // several at the top level, and elements may be left for Finish to close.
        int depth = 0;
        const int steps = static_cast<int>(random() % 40);
        for (int i = 0; i < steps; ++i) {
            const char* name = kRandomNames[random() % 6];
            // Six kinds: 0 opens, 1 closes, 2 and 3 add a string, 4 a float and 5 a date. A close
            // with nothing open becomes a string.
            const unsigned kind = static_cast<unsigned>(random() % 6);
            if (kind == 0) {
                writer.Open(name);
                ++depth;
            } else if (kind == 1 && depth > 0) {
                writer.Close();
                --depth;
            } else if (kind <= 3) {
                // Mostly the plain texts a search answers with.
                const std::string& text = texts[random() % (round % 3 == 0 ? std::size(texts) : 6)];
                writer.AddString(name, text, random() % 2 == 0);
            } else if (kind == 4) {
                writer.AddFloat(name, static_cast<float>(random() % 100000) / 1000.0f);
            } else {
                writer.AddDateTime(name, static_cast<XMLHelper::DateTime>(random() % 2000000000));
            }
        }
        cases.push_back(writer.Finish());
    }
    for (const std::string& text : cases) {
        // The parser's result is the reference. Both handles may hold null, which Loaded describes
        // as "nothing", so refusing a text also has to agree.
        Tree parsed(XMLHelper::LoadUnderHolderByMiniXML(text.c_str()));
        Tree loaded(XMLHelper::LoadUnderHolder(text.c_str()));
        // The message shows the first 300 bytes, as some cases are tens of thousands of bytes
        // long.
        ASSERT_EQ(Loaded(loaded.get()), Loaded(parsed.get())) << text.substr(0, 300);
    }
    EXPECT_EQ(XMLHelper::LoadUnderHolder(nullptr), nullptr);
}

TEST(XMLHelperDocument, LoadAndExtractRoot)
{
    mxml_node_t* document = XMLHelper::LoadFromString("<?xml version=\"1.0\"?>\n<Root><A>x</A></Root>");
    ASSERT_TRUE(document);
    // The variable is passed by reference and becomes null, as the check below shows, so the
    // caller is left with the root alone to free.
    mxml_node_t* root = XMLHelper::ExtractRoot(document);
    Tree holder(root);
    EXPECT_EQ(document, nullptr);
    ASSERT_TRUE(root);
    EXPECT_STREQ(mxmlGetElement(root), "Root");
    EXPECT_EQ(mxmlGetParent(root), nullptr);
    EXPECT_EQ(StoredText(root, "A"), "x");

    // A node that is not a document is its own root.
    mxml_node_t* plain = root;
    EXPECT_EQ(XMLHelper::ExtractRoot(plain), root);
    // Here the variable keeps its value: both names mean one node, which the holder above frees
    // once.
    EXPECT_EQ(plain, root);
}

TEST(XMLHelperDocument, NotWellFormedLoadsAsNothing)
{
    for (const char* text : {"", "hello", "<a><b></a>", "<a>", "<?xml version=\"1.0\"?>", "<a>x\xfe\xffy</a>",
                             "<!-- only a comment -->", "<?xml version=\"1.0\"?>\n<?xml version=\"1.0\"?>\n",
                             "<?pi only an instruction?>", "<a/></holder>"}) {
        mxml_node_t* document = XMLHelper::LoadFromString(text);
        // Called without looking at what the load gave, so it must cope with null as well as with
        // a tree that has no element. The last text of the list closes an element it never opened.
        mxml_node_t* root = XMLHelper::ExtractRoot(document);
        EXPECT_EQ(root, nullptr) << text;
        if (root)
            mxmlDelete(root);
    }
    // Elements after the first top-level one are dropped, not leaked.
    Tree first(XMLHelper::LoadFromString("<a/><b/><c/>"));
    ASSERT_TRUE(first);
    EXPECT_STREQ(mxmlGetElement(first.get()), "a");
}

// Comments, a DOCTYPE and processing instructions before the root are not
// the root (they used to be taken for it, and the document was lost).
TEST(XMLHelperDocument, RootFollowsCommentsAndInstructions)
{
    for (const char* text : {"<?xml version=\"1.0\"?><!-- note --><a><b>1</b></a>",
                             "<!-- note --><a><b>1</b></a>",
                             "<?pi x?><a><b>1</b></a>",
                             "<?xml version=\"1.0\"?><!DOCTYPE a><a><b>1</b></a>",
                             "<?xml version=\"1.0\"?><?xml-stylesheet href=\"s.xsl\"?><a><b>1</b></a>",
                             "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a><b>1</b></a>"}) {
        mxml_node_t* document = XMLHelper::LoadFromString(text);
        Tree root(XMLHelper::ExtractRoot(document));
        ASSERT_TRUE(root) << text;
        EXPECT_STREQ(mxmlGetElement(root.get()), "a") << text;
        EXPECT_EQ(StoredText(root.get(), "b"), "1") << text;
    }
    mxml_node_t* document = XMLHelper::LoadFromString("<?xml version=\"1.0\"?><!-- note --><Config><A>1</A></Config>");
    // The comment before the root must be passed over first; if it were taken for the root, Config
    // would not be recognised.
    Tree config(XMLHelper::RepairAndExtractRoot(document, "Config"));
    ASSERT_TRUE(config);
    EXPECT_STREQ(mxmlGetElement(config.get()), "Config");
    EXPECT_EQ(StoredText(config.get(), "A"), "1");
}

TEST(XMLHelperDocument, RepairWrapsAForeignRoot)
{
    // With a declaration, both A and B stay in the loaded document, although a text without one
    // keeps just its first top-level element. The repair puts the two under a new Config, so
    // neither value is lost.
    mxml_node_t* document = XMLHelper::LoadFromString("<?xml version=\"1.0\"?><A>1</A><B>2</B>");
    mxml_node_t* root = XMLHelper::RepairAndExtractRoot(document, "Config");
    Tree holder(root);
    EXPECT_EQ(document, nullptr);
    ASSERT_TRUE(root);
    EXPECT_STREQ(mxmlGetElement(root), "Config");
    EXPECT_EQ(StoredText(root, "A"), "1");
    EXPECT_EQ(StoredText(root, "B"), "2");

    document = XMLHelper::LoadFromString("<?xml version=\"1.0\"?><Config><A>1</A></Config>");
    // The root already has the wanted name; it comes back detached from its document, as from
    // ExtractRoot.
    mxml_node_t* same = XMLHelper::RepairAndExtractRoot(document, "Config");
    Tree sameHolder(same);
    ASSERT_TRUE(same);
    EXPECT_STREQ(mxmlGetElement(same), "Config");
    EXPECT_EQ(mxmlGetParent(same), nullptr);
}

TEST(XMLHelperDocument, CleanupWhiteSpaceAndDuplicate)
{
    mxml_node_t* document =
        XMLHelper::LoadFromString("<R>\n\t<A> keep me </A>\n\t<B>\n\t\t<C>x</C>\n\t</B>\n</R>");
    Tree root(XMLHelper::ExtractRoot(document));
    // Removes the whitespace texts between elements but not the spaces around "keep me", which are
    // part of a value.
    XMLHelper::CleanupWhiteSpace(root.get());
    // Saving lays the tree out again by itself, so the result has the same indentation as the
    // input, plus a line break at each end.
    EXPECT_EQ(Saved(root.get()), "\n<R>\n\t<A> keep me </A>\n\t<B>\n\t\t<C>x</C>\n\t</B>\n</R>\n");

    // Set before the copy is made, so that the comparison covers attributes too.
    XMLHelper::SetIntAttribute(XMLHelper::GetElement(root.get(), "C"), "n", 7);
    Tree copy(XMLHelper::DuplicateTree(root.get(), nullptr));
    EXPECT_EQ(Saved(copy.get()), Saved(root.get()));
    int n = 0;
    EXPECT_TRUE(XMLHelper::GetIntAttribute(XMLHelper::GetElement(copy.get(), "C"), "n", n));
    EXPECT_EQ(n, 7);
}

TEST(XMLHelperDocument, DeepTreesDoNotExhaustTheStack)
{
    const int depth = 200000;
    std::string text;
    // The space after each tag gives every level a whitespace text, so the cleanup has work to do
    // all the way down.
    for (int i = 0; i < depth; ++i)
        text += "<a> ";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    Tree root(XMLHelper::LoadFromString(text.c_str()));
    ASSERT_TRUE(root);
    XMLHelper::CleanupWhiteSpace(root.get());
    Tree copy(XMLHelper::DuplicateTree(root.get(), nullptr));
    int copiedDepth = 0;
    // Following first children reaches the bottom only because the cleanup has removed the
    // whitespace that stood before each nested element.
    for (mxml_node_t* node = copy.get(); node; node = mxmlGetFirstChild(node))
        ++copiedDepth;
    // 200,000 elements and one text make 200,001 steps. The innermost element holds nothing but a
    // space, and the cleanup keeps it because it is the whole value.
    EXPECT_EQ(copiedDepth, depth + 1) << "the innermost element keeps its text";
}

TEST(XMLHelperElements, FirstDescendantOfAName)
{
    Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
    mxml_node_t* nested = XMLHelper::AddElement(root.get(), "Sub");
    XMLHelper::AddInt(nested, "N", 1);
    XMLHelper::AddInt(root.get(), "N", 2);
    int n = 0;
    EXPECT_TRUE(XMLHelper::GetInt(root.get(), "N", n));
    EXPECT_EQ(n, 1) << "document order, descendants included";

    // The first N in document order is the nested 1. It goes, and the new 3 is found after the
    // direct child 2, so the next read gives 2.
    XMLHelper::SetInt(root.get(), "N", 3);  // replaces the nested one
    EXPECT_TRUE(XMLHelper::GetInt(root.get(), "N", n));
    EXPECT_EQ(n, 2);

    mxml_node_t* first = XMLHelper::AddElement(root.get(), "T");
    XMLHelper::AddElement(root.get(), "U");
    mxml_node_t* second = XMLHelper::AddElement(root.get(), "T");
    // A twin is a later sibling of the same name; the U in between is passed over.
    EXPECT_EQ(XMLHelper::GetNextTwinElement(first), second);
    EXPECT_EQ(XMLHelper::GetNextTwinElement(second), nullptr);
    EXPECT_EQ(XMLHelper::GetNextSiblingElement(first, "U"), XMLHelper::GetElement(root.get(), "U"));
    EXPECT_EQ(XMLHelper::GetOrAddElement(root.get(), "T"), first);
    // Removes the first T alone, so the second becomes the one that is found. The pointer to the
    // first must not be used after this line.
    EXPECT_TRUE(XMLHelper::Delete(root.get(), "T"));
    EXPECT_EQ(XMLHelper::GetElement(root.get(), "T"), second);
    EXPECT_FALSE(XMLHelper::Delete(root.get(), "Missing"));
    EXPECT_TRUE(XMLHelper::GetOrAddElement(root.get(), "Missing"));
}

// A control character is stored as the byte 7F and two lowercase hex digits, so 01 becomes 7F
// "01". The byte 7F itself is doubled. Tab, line feed and carriage return stay as they are, since
// XML allows them.
TEST(XMLHelperEscape, ControlCharactersRoundTrip)
{
    struct Case {
        std::string plain;
        std::string stored;
    };
    // The literals are split because a hex escape in C++ takes in all hex digits that follow. The
    // last case shows why 7F is doubled: the plain bytes 7F "01" would otherwise read back as the
    // control character 01.
    const Case cases[] = {
        {"a\x01z", "a\x7f" "01z"},
        {"\x0b", "\x7f" "0b"},
        {"\x7f", "\x7f\x7f"},
        {"\x1f\x0c\x08", "\x7f" "1f\x7f" "0c\x7f" "08"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {"\x7f" "01", "\x7f\x7f" "01"},
    };
    for (const Case& c : cases) {
        Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
        XMLHelper::AddString(root.get(), "S", c.plain, true);
        // The stored form is checked separately, since a writer and reader with the same mistake
        // would still pass the round trip below.
        EXPECT_EQ(StoredText(root.get(), "S"), c.stored);

        // Through saved text and back.
        Tree loaded(XMLHelper::LoadFromString(Saved(root.get()).c_str()));
        ASSERT_TRUE(loaded);
        std::string read;
        EXPECT_TRUE(XMLHelper::GetString(loaded.get(), "S", read, true));
        EXPECT_EQ(read, c.plain);
    }
    // The escape byte counts as needing the escape although it is not below 20 hex; without that
    // it would be stored undoubled.
    EXPECT_TRUE(XMLHelper::HasLowAscii("a\x7f"));
    EXPECT_FALSE(XMLHelper::HasLowAscii("tab\t\r\n"));

    // Lone escape bytes that the writer never produces stay as they are.
    // Nor do escapes of bytes the writer never escapes (found by fuzzing: a
    // NUL or a lone UTF-8 byte made text that could not be written again).
    for (const std::string& odd : {std::string("x\x7f"), std::string("\x7f" "A"), std::string("\x7f" "0g"),
                                   std::string("\x7f" "00"), std::string("\x7f" "c2"), std::string("\x7f" "41"),
                                   std::string("\x7f" "7f"), std::string("\x7f" "0a")}) {
        // Works in place, hence the copy. An escape is undone only if the writer could have made
        // it: 7F "41" would be the letter A, 7F "0a" a line feed and 7F "7f" the escape byte,
        // which the writer doubles instead.
        std::string text = odd;
        XMLHelper::UnescapeLowAscii(text);
        EXPECT_EQ(text, odd);
    }
}

TEST(XMLHelperValues, TextForms)
{
    Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
    XMLHelper::AddBool(root.get(), "B", true);
    XMLHelper::AddInt(root.get(), "I", -42);
    // Above 2,147,483,647, so a detour through a signed int would show as a negative number. The
    // unsigned 64-bit value below is likewise above the signed maximum.
    XMLHelper::AddUInt(root.get(), "U", 4000000000u);
    XMLHelper::AddInt64(root.get(), "L", -9000000000000LL);
    XMLHelper::AddUInt64(root.get(), "UL", 18000000000000000000ULL);
    XMLHelper::AddFloat(root.get(), "F", 1.5f);
    XMLHelper::AddDateTime(root.get(), "D", 1237021507);
    EXPECT_EQ(StoredText(root.get(), "B"), "true");
    EXPECT_EQ(StoredText(root.get(), "I"), "-42");
    EXPECT_EQ(StoredText(root.get(), "U"), "4000000000");
    EXPECT_EQ(StoredText(root.get(), "L"), "-9000000000000");
    EXPECT_EQ(StoredText(root.get(), "UL"), "18000000000000000000");
    // Six decimals are written even when fewer would do.
    EXPECT_EQ(StoredText(root.get(), "F"), "1.500000");
    // UTC without a zone mark: 1237021507 is 14317 days of 86400 seconds, which reach 14 March
    // 2009, and 32707 seconds, which are 9 h 5 min 7 s.
    EXPECT_EQ(StoredText(root.get(), "D"), "2009-03-14T09:05:07");

    bool b = false;
    int i = 0;
    unsigned int u = 0;
    int64_t l = 0;
    uint64_t ul = 0;
    float f = 0;
    XMLHelper::DateTime d = 0;
    EXPECT_TRUE(XMLHelper::GetBool(root.get(), "B", b) && b);
    EXPECT_TRUE(XMLHelper::GetInt(root.get(), "I", i));
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(XMLHelper::GetUInt(root.get(), "U", u));
    EXPECT_EQ(u, 4000000000u);
    EXPECT_TRUE(XMLHelper::GetInt64(root.get(), "L", l));
    EXPECT_EQ(l, -9000000000000LL);
    EXPECT_TRUE(XMLHelper::GetUInt64(root.get(), "UL", ul));
    EXPECT_EQ(ul, 18000000000000000000ULL);
    EXPECT_TRUE(XMLHelper::GetFloat(root.get(), "F", f));
    // An exact comparison works because 1.5 has an exact binary form and its text loses nothing.
    EXPECT_EQ(f, 1.5f);
    EXPECT_TRUE(XMLHelper::GetDateTime(root.get(), "D", d));
    EXPECT_EQ(d, 1237021507);
}

TEST(XMLHelperValues, ReadingOutsideText)
{
    struct BoolCase {
        const char* text;
        bool value;
    };
    // Just "true" and "1", in this spelling, read as true. Other texts read as false, yet the
    // getter still returns true, because its result tells whether there was a value and not
    // whether it made sense.
    for (const BoolCase& c : {BoolCase{"true", true}, BoolCase{"1", true}, BoolCase{"yes", false},
                              BoolCase{"TRUE", false}, BoolCase{"", false}}) {
        Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
        XMLHelper::AddString(root.get(), "B", std::string(c.text));
        // Starts as the opposite of the expected value, so a getter that writes nothing is caught.
        bool value = !c.value;
        EXPECT_TRUE(XMLHelper::GetBool(root.get(), "B", value));
        EXPECT_EQ(value, c.value) << c.text;
    }

    struct IntCase {
        const char* text;
        int value;
    };
    // Leading spaces are skipped and reading stops at the first character that is no digit, so
    // "12abc" gives 12 and "abc" gives 0. Numbers out of range become the nearest int. The
    // smallest int is written as a subtraction because 2147483648 is itself too large for an int.
    for (const IntCase& c : {IntCase{"abc", 0}, IntCase{"12abc", 12}, IntCase{" -7", -7},
                             IntCase{"99999999999", 2147483647}, IntCase{"-99999999999", -2147483647 - 1}}) {
        Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
        XMLHelper::AddString(root.get(), "I", std::string(c.text));
        int value = 1;
        EXPECT_TRUE(XMLHelper::GetInt(root.get(), "I", value));
        EXPECT_EQ(value, c.value) << c.text;
    }

    Tree root(XMLHelper::LoadFromString("<R><S><Inner>x</Inner></S><E></E></R>"));
    std::string text = "unchanged";
    // An element that holds another element has no text value: the getter fails and leaves the
    // variable alone. The empty element E has one, the empty string.
    EXPECT_FALSE(XMLHelper::GetString(root.get(), "S", text)) << "element holding an element";
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(XMLHelper::GetString(root.get(), "E", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(XMLHelper::GetString(root.get(), "Missing", text));

    bool flag = true;
    // Unlike GetString above, the conditional getters also write when the element is missing:
    // false, 0 or an empty string.
    EXPECT_FALSE(XMLHelper::GetConditionalBool(root.get(), "Missing", flag));
    EXPECT_FALSE(flag);
    int number = 5;
    XMLHelper::GetConditionalInt(root.get(), "Missing", number);
    EXPECT_EQ(number, 0);
}

// The checked reader tells a number from any other text, which leaves the
// value as it was.
TEST(XMLHelperValues, CheckedIntTellsTextThatIsNotANumber)
{
    struct Case {
        const char* text;
        bool number;
        int value;
    };
    // The whole text must be one decimal number in the range of int, with an optional sign and
    // whitespace at either end. 2147483647 is accepted and 2147483648, one more, is refused, not
    // cut to the maximum as GetInt does.
    const Case cases[] = {
        {"90", true, 90},          {" 30\n", true, 30},          {"+5", true, 5},
        {"-1", true, -1},          {"-2147483648", true, -2147483647 - 1}, {"2147483647", true, 2147483647},
        {"abc", false, 7},         {"", false, 7},               {"  ", false, 7},
        {"12abc", false, 7},       {"1 2", false, 7},            {"0x10", false, 7},
        {"2147483648", false, 7},  {"-99999999999", false, 7},   {"+-3", false, 7},
        {"+", false, 7},           {"-", false, 7},              {"1.5", false, 7},
    };
    for (const Case& c : cases) {
        Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
        XMLHelper::AddString(root.get(), "I", std::string(c.text));
        // No accepted case has the value 7, so it shows both a missing write on success and an
        // unwanted one on failure.
        int value = 7;
        EXPECT_EQ(XMLHelper::GetCheckedInt(root.get(), "I", value), c.number) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    Tree root(XMLHelper::LoadFromString("<R><S><Inner>4</Inner></S></R>"));
    int value = 7;
    EXPECT_FALSE(XMLHelper::GetCheckedInt(root.get(), "Missing", value));
    EXPECT_FALSE(XMLHelper::GetCheckedInt(root.get(), "S", value)) << "an element holding an element";
    EXPECT_EQ(value, 7);
}

// The depth of a tree is measured without recursion, so a tree far deeper
// than any reader takes is told apart without exhausting the stack.
TEST(XMLHelperDocument, NestingDepthIsMeasuredWithoutRecursion)
{
    // After the deep branch come the shallow b and c with d inside, so the measurement has to
    // climb back out of the depth and go on with the siblings.
    auto nested = [](int depth, const char* leaf) {
        std::string text = "<R>";
        for (int i = 0; i < depth; ++i)
            text += "<a>";
        text += leaf;
        for (int i = 0; i < depth; ++i)
            text += "</a>";
        return text + "<b/><c><d/></c></R>";
    };
    struct Case {
        int depth;
        const char* leaf;
        int levels;  // element levels below the root
    };
    // With no nesting the deepest part is d within c, which makes 2 levels. Three nested elements
    // make 3, and a text inside the innermost counts as one more, giving 4.
    const Case cases[] = {{0, "", 2}, {1, "", 2}, {3, "", 3}, {3, "x", 4}, {200000, "x", 200001}};
    for (const Case& c : cases) {
        Tree root(XMLHelper::LoadFromString(nested(c.depth, c.leaf).c_str()));
        ASSERT_TRUE(root) << c.depth;
        // The two checks pin the depth exactly: a limit equal to the depth is still met, one less
        // is exceeded.
        EXPECT_FALSE(XMLHelper::NestsDeeperThan(root.get(), c.levels)) << c.depth;
        EXPECT_TRUE(XMLHelper::NestsDeeperThan(root.get(), c.levels - 1)) << c.depth;
    }
}

// Callers pass uninitialised variables for the values read: a getter must
// write them, never read them (a bool holding a stray byte is undefined
// behaviour, which the sanitizer build stops at).
TEST(XMLHelperValues, ReadValueIsWrittenNeverRead)
{
    Tree root(XMLHelper::LoadFromString("<R b=\"true\"><B>1</B></R>"));
    ASSERT_TRUE(root);
    // Neither 0 nor 1, so it is no valid bool, and any read of it before the getter writes is
    // undefined.
    constexpr unsigned char kStrayByte = 0x50;
    bool value;
    // Sets the byte without going through the bool type. It is repeated before each getter,
    // because the one before has left a valid value.
    std::memset(&value, kStrayByte, sizeof value);
    EXPECT_TRUE(XMLHelper::GetBool(root.get(), "B", value));
    EXPECT_TRUE(value);
    std::memset(&value, kStrayByte, sizeof value);
    EXPECT_TRUE(XMLHelper::GetBoolAttribute(root.get(), "b", value));
    EXPECT_TRUE(value);
    std::memset(&value, kStrayByte, sizeof value);
    EXPECT_TRUE(XMLHelper::GetConditionalBool(root.get(), "B", value));
    EXPECT_TRUE(value);
}

TEST(XMLHelperValues, ConditionalFormsSkipEmptyValues)
{
    Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
    EXPECT_EQ(XMLHelper::AddConditionalInt(root.get(), "I", 0), nullptr);
    EXPECT_EQ(XMLHelper::AddConditionalFloat(root.get(), "F", 0.0f), nullptr);
    EXPECT_EQ(XMLHelper::AddConditionalString(root.get(), "S", std::string()), nullptr);
    EXPECT_EQ(XMLHelper::AddConditionalBool(root.get(), "B", false), nullptr);
    EXPECT_EQ(XMLHelper::AddConditionalDateTime(root.get(), "D", 0), nullptr);
    // The null results are not enough: this shows that no empty element was left behind either.
    EXPECT_EQ(mxmlGetFirstChild(root.get()), nullptr);

    XMLHelper::AddInt(root.get(), "I", 4);
    // Setting an empty value means removing: the old element goes and no new one is added, so the
    // result is null.
    EXPECT_EQ(XMLHelper::SetConditionalInt(root.get(), "I", 0), nullptr);
    EXPECT_EQ(XMLHelper::GetElement(root.get(), "I"), nullptr) << "set removes the old value";
    EXPECT_NE(XMLHelper::AddConditionalInt(root.get(), "I", 9), nullptr);

    // A null name puts the text into the parent itself.
    mxml_node_t* element = XMLHelper::AddElement(root.get(), "Self");
    // The return value is the element itself, not a new child, and the getter below takes a null
    // name in the same way.
    EXPECT_EQ(XMLHelper::AddInt(element, nullptr, 11), element);
    int value = 0;
    EXPECT_TRUE(XMLHelper::GetInt(element, nullptr, value));
    EXPECT_EQ(value, 11);
}

TEST(XMLHelperValues, Attributes)
{
    Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
    XMLHelper::SetStringAttribute(root.get(), "s", std::string("a \"quoted\" <value>"));
    XMLHelper::SetBoolAttribute(root.get(), "b", true);
    XMLHelper::SetUInt64Attribute(root.get(), "u", 123456789012ULL);
    XMLHelper::SetDateTimeAttribute(root.get(), "d", 86400);
    // Read back from saved text, so the quotes and angle brackets in the value have to be escaped
    // and restored.
    Tree loaded(XMLHelper::LoadFromString(Saved(root.get()).c_str()));
    ASSERT_TRUE(loaded);
    std::string s;
    bool b = false;
    uint64_t u = 0;
    XMLHelper::DateTime d = 0;
    EXPECT_TRUE(XMLHelper::GetStringAttribute(loaded.get(), "s", s));
    EXPECT_EQ(s, "a \"quoted\" <value>");
    EXPECT_TRUE(XMLHelper::GetBoolAttribute(loaded.get(), "b", b) && b);
    EXPECT_TRUE(XMLHelper::GetUInt64Attribute(loaded.get(), "u", u));
    EXPECT_EQ(u, 123456789012ULL);
    EXPECT_TRUE(XMLHelper::GetDateTimeAttribute(loaded.get(), "d", d));
    EXPECT_EQ(d, 86400);
    int missing = 0;
    // A missing attribute is reported by the result, as with elements.
    EXPECT_FALSE(XMLHelper::GetIntAttribute(loaded.get(), "missing", missing));
}

TEST(XMLHelperValues, UTF16StringsAreStoredAsUTF8)
{
    // D83D DE00 is a surrogate pair for one character: 10000 + 3D * 400 + 200 = 1F600 in hex. It
    // must become one four-byte UTF-8 sequence and not two of three bytes.
    const ustring text = {'c', 'a', 'f', 0xE9, 0x01, 0xD83D, 0xDE00};
    Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
    XMLHelper::AddString(root.get(), "S", text, true);
    XMLHelper::SetStringAttribute(root.get(), "a", ustring{0x263A});
    // E9 has become the two bytes C3 A9, the control character 01 its escape, and the pair F0 9F
    // 98 80.
    EXPECT_EQ(StoredText(root.get(), "S"), "caf\xc3\xa9\x7f" "01\xf0\x9f\x98\x80");

    Tree loaded(XMLHelper::LoadFromString(Saved(root.get()).c_str()));
    ustring read;
    EXPECT_TRUE(XMLHelper::GetString(loaded.get(), "S", read, true));
    EXPECT_EQ(read, text);
    EXPECT_TRUE(XMLHelper::GetStringAttribute(loaded.get(), "a", read));
    EXPECT_EQ(read, ustring{0x263A});
    // The variable still holds the attribute read just before, so the check below proves that the
    // conditional getter empties it.
    EXPECT_FALSE(XMLHelper::GetConditionalString(loaded.get(), "Missing", read));
    EXPECT_TRUE(read.empty());
}

// Mini-XML drops a raw U+FEFF wherever it reads one; noncharacters and lone
// surrogates are held and written back as they are.
TEST(XMLHelperValues, UnusualCharactersSurviveSaveAndLoad)
{
    // The lone surrogates DFFF and D800 have no partner, and U+FEFF stands first, in the middle,
    // last and alone.
    const ustring table[] = {{'/', 'a', 0xFEFF, 'b'}, {0xFEFF}, {'a', 0xFFFF, 'b'}, {0xFFFE},
                             {'a', 0xDFFF}, {0xD800, 'b'}, {0xFEFF, 0xFFFF, 0xDFFF, 0xFEFF}};
    for (const ustring& text : table) {
        Tree root(mxmlNewElement(MXML_NO_PARENT, "R"));
        XMLHelper::AddString(root.get(), "S", text, true);
        XMLHelper::SetStringAttribute(root.get(), "a", text);
        const std::string saved = Saved(root.get());

        Tree loaded(XMLHelper::LoadFromString(saved.c_str()));
        ASSERT_TRUE(loaded) << saved;
        ustring read;
        EXPECT_TRUE(XMLHelper::GetString(loaded.get(), "S", read, true));
        EXPECT_EQ(read, text) << saved;
        EXPECT_TRUE(XMLHelper::GetStringAttribute(loaded.get(), "a", read));
        EXPECT_EQ(read, text) << saved;
        XMLHelper::CleanupWhiteSpace(loaded.get());
        // Saving what was loaded must give the same bytes, so a document does not drift when it is
        // loaded and saved again and again.
        EXPECT_EQ(Saved(loaded.get()), saved);
    }
}

// A reference beyond U+10FFFF would be held as bytes that do not load again.
TEST(XMLHelperDocument, CharacterReferencesBeyondUnicodeAreNotWellFormed)
{
    // 110000 is the first value past the last character, and 1FFFFF the largest that the 21 bits
    // of a four-byte UTF-8 form can hold.
    for (const char* text : {"<R>a&#x110000;</R>", "<R>&#x66FFFF;</R>", "<R a=\"&#x1FFFFF;\"/>",
                             "<R>&#x80FFFF;</R>"})
        EXPECT_EQ(XMLHelper::LoadFromString(text), nullptr) << text;
    // The last valid character, one below the first refused case, still loads in text and in an
    // attribute.
    Tree loaded(XMLHelper::LoadFromString("<R a=\"&#x10FFFF;\">&#x10FFFF;</R>"));
    ASSERT_TRUE(loaded);
    EXPECT_STREQ(mxmlGetOpaque(mxmlGetFirstChild(loaded.get())), "\xF4\x8F\xBF\xBF");
}

TEST(XMLHelperDateTime, ParseTable)
{
    struct Case {
        const char* text;
        bool valid;
        XMLHelper::DateTime time;
    };
    // The Z is optional and both forms mean UTC, while the T and the seconds are required. The
    // times in 1901 and 2038 are -2^31 and 2^31, so the upper one no longer fits a signed 32-bit
    // number. For 29 February 2100, the 4102444800 of 1 January plus 59 days of 86400 seconds
    // gives 4107542400, which is 1 March.
    const Case cases[] = {
        {"2009-03-14T09:05:07Z", true, 1237021507},
        {"2009-03-14T09:05:07", true, 1237021507},
        {"1970-01-01T00:00:00", true, 0},
        {"1969-12-31T23:59:59", true, -1},
        {"1901-12-13T20:45:52", true, -2147483648LL},
        {"2038-01-19T03:14:08", true, 2147483648LL},
        {"2100-02-29T00:00:00", true, 4107542400LL},  // not a leap year: runs on to 1 March
        {"2009-13-14T09:05:07", false, 0},
        {"2009-00-14T09:05:07", false, 0},
        {"2009-03-32T09:05:07", false, 0},
        {"2009-03-14T24:05:07", false, 0},
        {"2009-03-14T09:60:07", false, 0},
        {"0000-03-14T09:05:07", false, 0},
        {"2009-03-14 09:05:07", false, 0},
        {"2009-03-14T09:05", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        XMLHelper::DateTime time = 12345;
        EXPECT_EQ(XMLHelper::ParseDateTime(c.text, time), c.valid) << c.text;
        // After a refused text the variable is not looked at, so nothing is promised here about
        // its value.
        if (c.valid) {
            EXPECT_EQ(time, c.time) << c.text;
        }
    }
    // Besides times around 1970, these take in the start of 1900 and of 2100 and the last second
    // of the year 9999, the end of what a four-digit year can express.
    for (XMLHelper::DateTime time : {0LL, -1LL, 1237021507LL, 4102444800LL, -2208988800LL, 253402300799LL}) {
        XMLHelper::DateTime back = 0;
        EXPECT_TRUE(XMLHelper::ParseDateTime(XMLHelper::DateTimeText(time).c_str(), back)) << time;
        EXPECT_EQ(back, time);
    }
}

}  // namespace
