/*
 * Converts values to and from XML held in Mini-XML trees, and can also write XML text without
 * building a tree. ToText and FromText overloads turn each value type into text and back; AddText
 * stores that text under an element and ElementText gathers it again, so string, number and date
 * accessors share one path. Set methods delete a match found by GetElement and then append.
 * XMLTextWriter appends markup straight to one string, so its Open, Add and Close calls must come
 * in document order, with Finish last.
 */
#include "foundation/net/xmlhelper.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "foundation/text/utfconverter.h"

namespace {

// Used as an element name, so the leading and trailing question marks belong to it; XMLTextWriter
// puts the angle brackets around it itself.
constexpr const char* kDocumentName = "?xml version=\"1.0\" encoding=\"UTF-8\"?";
constexpr const char* kDocumentPrefix = "?xml";
// Starts an escape in stored text: two lower-case hex digits follow it, or a second 0x7F that
// stands for the byte itself.
constexpr char kEscapeByte = 0x7F;
constexpr const char* kTrue = "true";
constexpr const char* kFalse = "false";
// Date-times read back: the years four digits can write.
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;
// The fixed layout YYYY-MM-DDTHH:MM:SS takes 19 characters.
constexpr int kDateTimeLength = 19;
constexpr int kFloatDecimals = 6;

bool IsElement(mxml_node_t* node)
{
    return node && mxmlGetType(node) == MXML_ELEMENT;
}

// Opaque nodes hold a whole run of text, text nodes hold one word each; ElementText has to handle
// both. Integer and real nodes do not count as text here.
bool IsTextNode(mxml_node_t* node)
{
    const mxml_type_t type = mxmlGetType(node);
    return type == MXML_OPAQUE || type == MXML_TEXT;
}

bool IsDocument(mxml_node_t* node)
{
    if (!IsElement(node))
        return false;
    const char* name = mxmlGetElement(node);
    return name && name[0] == kDocumentPrefix[0] &&
           std::strncmp(name, kDocumentPrefix, std::strlen(kDocumentPrefix)) == 0;
}

mxml_node_t* FirstChildElement(mxml_node_t* node)
{
    for (mxml_node_t* child = mxmlGetFirstChild(node); child; child = mxmlGetNextSibling(child))
        if (IsElement(child))
            return child;
    return nullptr;
}

// Mini-XML keeps comments, DOCTYPE and processing instructions (declarations
// too) as elements named "!..." and "?...".
bool IsMarkup(mxml_node_t* node)
{
    const char* name = IsElement(node) ? mxmlGetElement(node) : nullptr;
    return name && (name[0] == '!' || name[0] == '?');
}

// The root of a document: its first element that is not markup.
mxml_node_t* RootElement(mxml_node_t* document)
{
    for (mxml_node_t* child = mxmlGetFirstChild(document); child; child = mxmlGetNextSibling(child))
        if (IsElement(child) && !IsMarkup(child))
            return child;
    return nullptr;
}

bool HasChildElement(mxml_node_t* node)
{
    return FirstChildElement(node) != nullptr;
}

// MXML_ADD_AFTER without a reference child means the last position, so nodes appended one after
// another keep their order. The parent owns the node afterwards.
void AppendToParent(mxml_node_t* parent, mxml_node_t* node)
{
    if (mxmlGetParent(node))
        mxmlRemove(node);
    mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, node);
}

// The control characters XML 1.0 forbids, apart from NUL, which ends a C string. Tab, line feed
// and carriage return are permitted and pass unchanged. 0x7F is included because it starts an
// escape, so a literal one must be marked.
bool NeedsEscape(unsigned char c)
{
    return (c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) ||
           c == static_cast<unsigned char>(kEscapeByte);
}

// Upper-case digits give -1, because EscapeLowAscii writes lower case only and other sequences
// must stay as they came.
int LowerHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date; a day past the end of
// its month runs on into the next.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so a leap day is the last day of its year and does not shift
    // the months before it. January and February therefore belong to the year before.
    year -= month <= 2;
    // Division truncates towards zero, so negative years are moved down by 399 first to round
    // towards the earlier era: year -1 gives era -1 and yearOfEra 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Days before the first of the month, counted from March: April is month 1 and gives 155 / 5 =
    // 31, May is month 2 and gives 308 / 5 = 61.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the era is 4 and dayOfEra 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468 + (day - 1);
}

// The inverse of DaysFromCivil, with the same March-based years. Day 0 becomes 719468, which is
// era 4 and dayOfEra 135080, then year 369 of the era and day 306 of that year, and comes out as
// 1970-01-01.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
    // keeps the final day of the era, 146096, in year 399 instead of 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    // Turns the March-based month back: 0 to 9 are March to December, 10 and 11 are January and
    // February, which also get the year added back below.
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// --- Text forms ---

std::string ToText(bool value) { return value ? kTrue : kFalse; }
std::string ToText(int value) { return std::to_string(value); }
std::string ToText(unsigned int value) { return std::to_string(value); }
std::string ToText(int64_t value) { return std::to_string(static_cast<long long>(value)); }
std::string ToText(uint64_t value) { return std::to_string(static_cast<unsigned long long>(value)); }

// "%f" without the process locale.
std::string ToText(float value)
{
    // The longest float has 39 digits before the point; with sign, point and six decimals that is
    // 47 characters, so the conversion cannot run out of room.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, kFloatDecimals);
    return std::string(text, result.ptr);
}

// The comparisons run in long long, before the narrowing cast: 3000000000 read as an int gives
// 2147483647 and does not wrap.
template <class T>
T Clamped(long long value, T low, T high)
{
    return value < low ? low : value > high ? high : static_cast<T>(value);
}

// Succeeds for every text: only "true" and "1" give true, and the match is exact, so "TRUE" or "
// true" reads as false. A getter thus returns false only when there is no text to read.
bool FromText(const char* text, bool& value)
{
    value = std::strcmp(text, kTrue) == 0 || std::strcmp(text, "1") == 0;
    return true;
}

// Lenient: strtoll skips leading blanks, stops at the first character that does not fit and gives
// 0 without digits, so "12abc" reads as 12 and "" as 0. GetCheckedInt is the strict counterpart.
bool FromText(const char* text, int& value)
{
    value = Clamped<int>(std::strtoll(text, nullptr, 10), INT_MIN, INT_MAX);
    return true;
}

// strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" arrives as the largest
// 64-bit value and is held at UINT_MAX.
bool FromText(const char* text, unsigned int& value)
{
    const unsigned long long parsed = std::strtoull(text, nullptr, 10);
    value = parsed > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(parsed);
    return true;
}

bool FromText(const char* text, int64_t& value)
{
    value = std::strtoll(text, nullptr, 10);
    return true;
}

bool FromText(const char* text, uint64_t& value)
{
    value = std::strtoull(text, nullptr, 10);
    return true;
}

// from_chars ignores the locale, but unlike strtof it accepts neither leading blanks nor a plus
// sign, so both are skipped by hand. Text that is no number leaves the 0 set beforehand, and the
// read still succeeds.
bool FromText(const char* text, float& value)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
        ++text;
    if (*text == '+')
        ++text;
    value = 0;
    std::from_chars(text, text + std::strlen(text), value);
    return true;
}

// The text of an element: false when it is missing or its first child is
// not text; an element without children gives "".
bool ElementText(mxml_node_t* parent, const char* name, std::string& text)
{
    // A null name means the text of parent itself.
    mxml_node_t* element = name ? XMLHelper::GetElement(parent, name) : parent;
    if (!IsElement(element))
        return false;
    mxml_node_t* child = mxmlGetFirstChild(element);
    // The output is cleared before the read is known to succeed, so callers pass a local string
    // and hand it on only after true.
    text.clear();
    if (!child)
        return true;
    if (!IsTextNode(child))
        return false;
    // Joins the leading run of text nodes and stops at the first other child, so "x<b/>y" gives
    // "x". Word nodes carry a flag for the blank before them; it becomes one space, except at the
    // start of the text.
    for (; child && IsTextNode(child); child = mxmlGetNextSibling(child)) {
        if (mxmlGetType(child) == MXML_OPAQUE) {
            const char* opaque = mxmlGetOpaque(child);
            text += opaque ? opaque : "";
        } else {
            int whitespace = 0;
            const char* word = mxmlGetText(child, &whitespace);
            if (whitespace && !text.empty())
                text += ' ';
            text += word ? word : "";
        }
    }
    return true;
}

// A null name appends the text to parent itself. Empty text adds no child, which ElementText reads
// back as "".
mxml_node_t* AddText(mxml_node_t* parent, const char* name, const std::string& text)
{
    mxml_node_t* element = name ? mxmlNewElement(parent, name) : parent;
    if (!text.empty())
        mxmlNewOpaque(element, text.c_str());
    return element;
}

template <class T>
mxml_node_t* AddValue(mxml_node_t* parent, const char* name, T value)
{
    return AddText(parent, name, ToText(value));
}

// FromText for the built-in types must be declared above this template, since lookup at
// instantiation adds only overloads found through the argument's namespace. That is how the
// DateTimeValue overload further down is still found; the same holds for ToText in AddValue.
template <class T>
bool GetValue(mxml_node_t* parent, const char* name, T& value)
{
    std::string text;
    return ElementText(parent, name, text) && FromText(text.c_str(), value);
}

// A missing element or attribute gives false, while a present but empty one goes to FromText,
// where an int for example reads as 0.
template <class T>
bool GetAttributeValue(mxml_node_t* element, const char* name, T& value)
{
    const char* text = element ? mxmlElementGetAttr(element, name) : nullptr;
    return text && FromText(text, value);
}

// Date-times share int64_t with Int64: tagged wrappers keep them apart.
struct DateTimeValue {
    XMLHelper::DateTime time;
};

std::string ToText(DateTimeValue value) { return XMLHelper::DateTimeText(value.time); }

bool FromText(const char* text, DateTimeValue& value)
{
    return XMLHelper::ParseDateTime(text, value.time);
}

}  // namespace

// --- Documents ---

mxml_node_t* XMLHelper::NewXML(mxml_node_t* element)
{
    // The element is moved into the document, out of any parent it had, and is freed with the
    // document from then on. A null element gives a document with the declaration alone.
    mxml_node_t* document = mxmlNewElement(MXML_NO_PARENT, kDocumentName);
    if (element)
        AppendToParent(document, element);
    return document;
}

// Without a declaration on top, the node comes back as it is and document still points to it, so
// both name one tree that must be deleted once. Otherwise document is freed and set to null, and
// the caller owns the root, which is null when the document holds no root element.
mxml_node_t* XMLHelper::ExtractRoot(mxml_node_t*& document)
{
    if (!IsDocument(document))
        return document;
    mxml_node_t* root = RootElement(document);
    // Detached first, because mxmlDelete frees everything still below the document.
    if (root)
        mxmlRemove(root);
    mxmlDelete(document);
    document = nullptr;
    return root;
}

// Takes over the tree in every case: document is null afterwards and the caller owns the result.
// When the root has another name than expected, the root and the elements after it are gathered
// under a new element of that name: with "r" expected, <a/><b/> becomes <r><a/><b/></r>. A null
// expectedName accepts any root.
mxml_node_t* XMLHelper::RepairAndExtractRoot(mxml_node_t*& document, const char* expectedName)
{
    if (!document)
        return nullptr;
    mxml_node_t* container = IsDocument(document) ? document : nullptr;
    mxml_node_t* root = container ? RootElement(container) : document;
    document = nullptr;
    if (root && expectedName && std::strcmp(mxmlGetElement(root), expectedName) != 0) {
        mxml_node_t* wrapper = mxmlNewElement(MXML_NO_PARENT, expectedName);
        for (mxml_node_t* node = root; node;) {
            // Read before the move, which relinks the node and would lead the loop into the
            // wrapper.
            mxml_node_t* next = mxmlGetNextSibling(node);
            if (IsElement(node))
                AppendToParent(wrapper, node);
            node = next;
        }
        root = wrapper;
    } else if (root && container) {
        mxmlRemove(root);
    }
    // Done last, when the root or the gathered elements are already out; what remains, such as
    // comments before the root and text between the elements, is freed here.
    if (container)
        mxmlDelete(container);
    return root;
}

// Removes every text child, whatever it contains, from elements that also have child elements; an
// element holding only text keeps it. This drops the indentation of a formatted document, which
// would otherwise stand as first child and make ElementText fail.
void XMLHelper::CleanupWhiteSpace(mxml_node_t* element)
{
    // Iterative: received trees may nest deeper than the stack allows.
    for (mxml_node_t* node = element; node; node = mxmlWalkNext(node, element, MXML_DESCEND)) {
        if (!IsElement(node) || !HasChildElement(node))
            continue;
        // Only children of the current node are deleted, never the node itself, so mxmlWalkNext
        // can go on from it. The next sibling is fetched before its neighbour is freed.
        for (mxml_node_t* child = mxmlGetFirstChild(node); child;) {
            mxml_node_t* next = mxmlGetNextSibling(child);
            if (IsTextNode(child))
                mxmlDelete(child);
            child = next;
        }
    }
}

namespace {

// Copies a single node without its children and appends it to parent. Node types not listed give
// null, which DuplicateTree treats as a subtree to leave out.
mxml_node_t* CopyNode(mxml_node_t* source, mxml_node_t* parent)
{
    switch (mxmlGetType(source)) {
    case MXML_ELEMENT: {
        mxml_node_t* copy = mxmlNewElement(parent, mxmlGetElement(source));
        const int count = mxmlElementGetAttrCount(source);
        for (int i = 0; i < count; ++i) {
            const char* name = nullptr;
            const char* value = mxmlElementGetAttrByIndex(source, i, &name);
            if (name)
                mxmlElementSetAttr(copy, name, value);
        }
        return copy;
    }
    case MXML_OPAQUE:
        return mxmlNewOpaque(parent, mxmlGetOpaque(source) ? mxmlGetOpaque(source) : "");
    case MXML_TEXT: {
        int whitespace = 0;
        const char* text = mxmlGetText(source, &whitespace);
        return mxmlNewText(parent, whitespace, text ? text : "");
    }
    case MXML_INTEGER:
        return mxmlNewInteger(parent, mxmlGetInteger(source));
    case MXML_REAL:
        return mxmlNewReal(parent, mxmlGetReal(source));
    default:
        return nullptr;
    }
}

}  // namespace

// The copy is appended to parent, or stands alone when parent is null, and the source is not
// changed. Null comes back only when the top node is null or cannot be copied; further down, a
// node that cannot be copied is left out with its children.
mxml_node_t* XMLHelper::DuplicateTree(const mxml_node_t* node, mxml_node_t* parent)
{
    mxml_node_t* source = const_cast<mxml_node_t*>(node);
    if (!source)
        return nullptr;
    mxml_node_t* copy = CopyNode(source, parent);
    if (!copy)
        return nullptr;
    // Walk the source depth first, keeping the copy of the current parent.
    mxml_node_t* current = mxmlGetFirstChild(source);
    mxml_node_t* copyParent = copy;
    while (current) {
        mxml_node_t* copied = CopyNode(current, copyParent);
        // Descends only if the node was copied, since its children would have no parent in the
        // copy.
        if (copied && mxmlGetFirstChild(current)) {
            copyParent = copied;
            current = mxmlGetFirstChild(current);
            continue;
        }
        // Both pointers climb in step, so copyParent stays the copy of current's parent. For
        // a(b(c), d): after c, current goes up to b and copyParent to the copy of a, where d is
        // then added. Reaching source ends the walk before its own siblings are touched.
        while (current != source && !mxmlGetNextSibling(current)) {
            current = mxmlGetParent(current);
            copyParent = mxmlGetParent(copyParent);
        }
        if (current == source)
            break;
        current = mxmlGetNextSibling(current);
    }
    return copy;
}

// --- Elements ---

mxml_node_t* XMLHelper::AddElement(mxml_node_t* parent, const char* name)
{
    return mxmlNewElement(parent, name);
}

// The new element becomes the last child, not the successor at the old place, and only the first
// match is deleted, so further elements of that name remain.
mxml_node_t* XMLHelper::SetElement(mxml_node_t* parent, const char* name)
{
    Delete(parent, name);
    return AddElement(parent, name);
}

// Searches the whole subtree depth first, not just direct children: for <a><b><x/></b><x/></a>,
// looking for "x" from a finds the one inside b. The getters, Delete and the Set methods all
// depend on this order.
mxml_node_t* XMLHelper::GetElement(mxml_node_t* parent, const char* name)
{
    if (!parent || !name)
        return nullptr;
    return mxmlFindElement(parent, parent, name, nullptr, nullptr, MXML_DESCEND);
}

// A match may lie at any depth, but a new element is added directly under parent.
mxml_node_t* XMLHelper::GetOrAddElement(mxml_node_t* parent, const char* name)
{
    mxml_node_t* element = GetElement(parent, name);
    return element ? element : AddElement(parent, name);
}

bool XMLHelper::Delete(mxml_node_t* parent, const char* name)
{
    mxml_node_t* element = GetElement(parent, name);
    if (!element)
        return false;
    mxmlDelete(element);
    return true;
}

// Steps through repeated elements: GetElement finds the first, this gives the next of the same
// name. It stays among siblings and does not descend.
mxml_node_t* XMLHelper::GetNextTwinElement(mxml_node_t* element)
{
    if (!IsElement(element))
        return nullptr;
    return GetNextSiblingElement(element, mxmlGetElement(element));
}

mxml_node_t* XMLHelper::GetNextSiblingElement(mxml_node_t* element, const char* name)
{
    if (!element || !name)
        return nullptr;
    for (mxml_node_t* sibling = mxmlGetNextSibling(element); sibling; sibling = mxmlGetNextSibling(sibling))
        if (IsElement(sibling) && std::strcmp(mxmlGetElement(sibling), name) == 0)
            return sibling;
    return nullptr;
}

// --- Escape ---

bool XMLHelper::HasLowAscii(const char* text)
{
    if (!text)
        return false;
    for (; *text; ++text)
        if (NeedsEscape(static_cast<unsigned char>(*text)))
            return true;
    return false;
}

// 0x01 becomes 0x7F followed by "01", and 0x7F becomes two 0x7F. The output is cleared first, so
// text must not point into it.
void XMLHelper::EscapeLowAscii(const char* text, std::string& output)
{
    static const char kHexDigits[] = "0123456789abcdef";
    output.clear();
    if (!text)
        return;
    for (; *text; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        // Tested ahead of NeedsEscape, which is true for 0x7F as well and would write it as hex.
        if (c == static_cast<unsigned char>(kEscapeByte)) {
            output += kEscapeByte;
            output += kEscapeByte;
        } else if (NeedsEscape(c)) {
            output += kEscapeByte;
            output += kHexDigits[c >> 4];
            output += kHexDigits[c & 0x0F];
        } else {
            output += static_cast<char>(c);
        }
    }
}

// Undoes EscapeLowAscii: 0x7F followed by "0b" becomes 0x0B, while 0x7F followed by "0a" stays,
// because a line feed is never escaped. Text without the escape byte returns at once, uncopied.
void XMLHelper::UnescapeLowAscii(std::string& text)
{
    if (text.find(kEscapeByte) == std::string::npos)
        return;
    std::string output;
    output.reserve(text.size());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        if (text[i] == kEscapeByte && i + 1 < size) {
            // The pair is consumed together, so 0x7F 0x7F "01" gives 0x7F and the plain text "01",
            // not the byte 0x01.
            if (text[i + 1] == kEscapeByte) {
                output += kEscapeByte;
                i += 2;
                continue;
            }
            if (i + 2 < size) {
                const int high = LowerHexValue(text[i + 1]);
                const int low = LowerHexValue(text[i + 2]);
                // Only what the escape writes is decoded: another byte (a NUL,
                // a lone UTF-8 byte) stays as it came, so text read is always
                // text that can be written again.
                if (high >= 0 && low >= 0 && NeedsEscape(static_cast<unsigned char>(high * 16 + low)) &&
                    high * 16 + low != static_cast<unsigned char>(kEscapeByte)) {
                    output += static_cast<char>(high * 16 + low);
                    i += 3;
                    continue;
                }
            }
        }
        // Ordinary bytes, and an escape byte that starts nothing valid or is cut off by the end,
        // are copied one at a time.
        output += text[i++];
    }
    text.swap(output);
}

// --- Date-time ---

std::string XMLHelper::DateTimeText(DateTime time)
{
    constexpr int64_t kSecondsPerDay = 86400;
    int64_t days = time / kSecondsPerDay;
    int64_t seconds = time % kSecondsPerDay;
    // Division truncates towards zero, so times before 1970 are moved to the day before: -1 gives
    // day 0 and second -1, which becomes day -1 and second 86399, written as 1969-12-31T23:59:59.
    if (seconds < 0) {
        seconds += kSecondsPerDay;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    char text[64];
    // Four digits are a minimum: the year 10000 takes five and is then refused by ParseDateTime,
    // which expects a dash at index 4.
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year), month, day,
                  static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
    return text;
}

// Checks the shape of the first 19 characters, then the ranges, and sets time only on success.
// Text after them is ignored, so a trailing "Z" changes nothing; leading blanks fail.
bool XMLHelper::ParseDateTime(const char* text, DateTime& time)
{
    if (!text)
        return false;
    for (int i = 0; i < kDateTimeLength; ++i) {
        const char c = text[i];
        const bool ok = (i == 4 || i == 7) ? c == '-' : i == 10 ? c == 'T' : (i == 13 || i == 16) ? c == ':'
                                                                                                : (c >= '0' && c <= '9');
        if (!ok)
            return false;  // also stops at the end of a short text
    }
    auto number = [text](int at, int digits) {
        int value = 0;
        for (int i = 0; i < digits; ++i)
            value = value * 10 + (text[at + i] - '0');
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // Days up to 31 pass for every month and run on in DaysFromCivil: 2023-02-30 reads as
    // 2023-03-02. Second 60 is refused.
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    time = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
    return true;
}

// --- Strings ---

mxml_node_t* XMLHelper::AddString(mxml_node_t* parent, const char* name, const std::string& value, bool escape)
{
    if (escape && HasLowAscii(value.c_str())) {
        std::string escaped;
        EscapeLowAscii(value.c_str(), escaped);
        return AddText(parent, name, escaped);
    }
    return AddText(parent, name, value);
}

mxml_node_t* XMLHelper::SetString(mxml_node_t* parent, const char* name, const std::string& value, bool escape)
{
    Delete(parent, name);
    return AddString(parent, name, value, escape);
}

// Works on a local string, so value keeps its old content when the read fails.
bool XMLHelper::GetString(mxml_node_t* parent, const char* name, std::string& value, bool unescape)
{
    std::string text;
    if (!ElementText(parent, name, text))
        return false;
    if (unescape)
        UnescapeLowAscii(text);
    value.swap(text);
    return true;
}

// An empty string is stored as no element at all, and null is returned; GetConditionalString turns
// the missing element back into an empty string.
mxml_node_t* XMLHelper::AddConditionalString(mxml_node_t* parent, const char* name, const std::string& value,
                                             bool escape)
{
    return value.empty() ? nullptr : AddString(parent, name, value, escape);
}

mxml_node_t* XMLHelper::SetConditionalString(mxml_node_t* parent, const char* name, const std::string& value,
                                             bool escape)
{
    // Deleted even when value is empty, so setting an empty string removes the element.
    Delete(parent, name);
    return AddConditionalString(parent, name, value, escape);
}

// False means that no text was found, yet value is defined either way.
bool XMLHelper::GetConditionalString(mxml_node_t* parent, const char* name, std::string& value, bool unescape)
{
    if (GetString(parent, name, value, unescape))
        return true;
    value.clear();
    return false;
}

// Attributes have no low ASCII escape, unlike element strings. Mini-XML copies the value, so the
// string may go out of scope afterwards.
void XMLHelper::SetStringAttribute(mxml_node_t* element, const char* name, const std::string& value)
{
    mxmlElementSetAttr(element, name, value.c_str());
}

bool XMLHelper::GetStringAttribute(mxml_node_t* element, const char* name, std::string& value)
{
    const char* text = element ? mxmlElementGetAttr(element, name) : nullptr;
    if (!text)
        return false;
    value = text;
    return true;
}

// --- UTF-16 strings: stored as UTF-8 ---

mxml_node_t* XMLHelper::AddString(mxml_node_t* parent, const char* name, const ustring& value, bool escape)
{
    std::string text;
    CUTFConverter::ConvertUTF16toUTF8(value, text);
    return AddString(parent, name, text, escape);
}

mxml_node_t* XMLHelper::SetString(mxml_node_t* parent, const char* name, const ustring& value, bool escape)
{
    Delete(parent, name);
    return AddString(parent, name, value, escape);
}

// Both the lookup and the conversion must succeed before value is touched; text that does not
// convert reads like a missing element.
bool XMLHelper::GetString(mxml_node_t* parent, const char* name, ustring& value, bool unescape)
{
    std::string text;
    ustring converted;
    if (!GetString(parent, name, text, unescape) || !CUTFConverter::ConvertUTF8toUTF16(text, converted))
        return false;
    value.swap(converted);
    return true;
}

mxml_node_t* XMLHelper::AddConditionalString(mxml_node_t* parent, const char* name, const ustring& value, bool escape)
{
    return value.empty() ? nullptr : AddString(parent, name, value, escape);
}

mxml_node_t* XMLHelper::SetConditionalString(mxml_node_t* parent, const char* name, const ustring& value, bool escape)
{
    Delete(parent, name);
    return AddConditionalString(parent, name, value, escape);
}

bool XMLHelper::GetConditionalString(mxml_node_t* parent, const char* name, ustring& value, bool unescape)
{
    if (GetString(parent, name, value, unescape))
        return true;
    value.clear();
    return false;
}

void XMLHelper::SetStringAttribute(mxml_node_t* element, const char* name, const ustring& value)
{
    std::string text;
    CUTFConverter::ConvertUTF16toUTF8(value, text);
    SetStringAttribute(element, name, text);
}

bool XMLHelper::GetStringAttribute(mxml_node_t* element, const char* name, ustring& value)
{
    std::string text;
    ustring converted;
    if (!GetStringAttribute(element, name, text) || !CUTFConverter::ConvertUTF8toUTF16(text, converted))
        return false;
    value.swap(converted);
    return true;
}

// --- Typed values ---

#define WIMBREL_XML_TYPED_ACCESSORS(Name, Type, Wrap, Unwrap)                                         \
    mxml_node_t* XMLHelper::Add##Name(mxml_node_t* parent, const char* name, Type value)              \
    {                                                                                                 \
        return AddValue(parent, name, Wrap(value));                                                   \
    }                                                                                                 \
    mxml_node_t* XMLHelper::Set##Name(mxml_node_t* parent, const char* name, Type value)              \
    {                                                                                                 \
        Delete(parent, name);                                                                         \
        return Add##Name(parent, name, value);                                                        \
    }                                                                                                 \
    bool XMLHelper::Get##Name(mxml_node_t* parent, const char* name, Type& value)                     \
    {                                                                                                 \
        auto wrapped = Wrap(std::remove_reference_t<decltype(value)>{}); /* value may be uninitialised */ \
        if (!GetValue(parent, name, wrapped))                                                         \
            return false;                                                                             \
        value = Unwrap(wrapped);                                                                      \
        return true;                                                                                  \
    }                                                                                                 \
    mxml_node_t* XMLHelper::AddConditional##Name(mxml_node_t* parent, const char* name, Type value)   \
    {                                                                                                 \
        return value == decltype(value){} ? nullptr : Add##Name(parent, name, value);                            \
    }                                                                                                 \
    mxml_node_t* XMLHelper::SetConditional##Name(mxml_node_t* parent, const char* name, Type value)   \
    {                                                                                                 \
        Delete(parent, name);                                                                         \
        return AddConditional##Name(parent, name, value);                                             \
    }                                                                                                 \
    bool XMLHelper::GetConditional##Name(mxml_node_t* parent, const char* name, Type& value)          \
    {                                                                                                 \
        if (Get##Name(parent, name, value))                                                           \
            return true;                                                                              \
        value = std::remove_reference_t<decltype(value)>{};                                           \
        return false;                                                                                 \
    }                                                                                                 \
    void XMLHelper::Set##Name##Attribute(mxml_node_t* element, const char* name, Type value)          \
    {                                                                                                 \
        mxmlElementSetAttr(element, name, ToText(Wrap(value)).c_str());                               \
    }                                                                                                 \
    bool XMLHelper::Get##Name##Attribute(mxml_node_t* element, const char* name, Type& value)         \
    {                                                                                                 \
        auto wrapped = Wrap(std::remove_reference_t<decltype(value)>{});                              \
        if (!GetAttributeValue(element, name, wrapped))                                               \
            return false;                                                                             \
        value = Unwrap(wrapped);                                                                      \
        return true;                                                                                  \
    }

namespace {
// Stands in for Wrap and Unwrap in the accessor macro where the type itself already selects the
// right ToText and FromText.
template <class T>
T Same(T value)
{
    return value;
}
// Selects the date-time overloads; a bare DateTime would be written as its number of seconds.
DateTimeValue WrapTime(XMLHelper::DateTime time) { return DateTimeValue{time}; }
XMLHelper::DateTime UnwrapTime(DateTimeValue value) { return value.time; }
}  // namespace

// Each use defines eight methods for one type. The conditional ones take the type's zero value as
// absent: false, 0 or the time 1970-01-01T00:00:00 is not written, and a failed read resets value
// to it. Plain getters leave value alone on failure, which for date-times includes text that does
// not parse.
WIMBREL_XML_TYPED_ACCESSORS(Bool, bool, Same, Same)
WIMBREL_XML_TYPED_ACCESSORS(Int, int, Same, Same)
WIMBREL_XML_TYPED_ACCESSORS(UInt, unsigned int, Same, Same)
WIMBREL_XML_TYPED_ACCESSORS(Int64, int64_t, Same, Same)
WIMBREL_XML_TYPED_ACCESSORS(UInt64, uint64_t, Same, Same)
WIMBREL_XML_TYPED_ACCESSORS(Float, float, Same, Same)
WIMBREL_XML_TYPED_ACCESSORS(DateTime, DateTime, WrapTime, UnwrapTime)
#undef WIMBREL_XML_TYPED_ACCESSORS

bool XMLHelper::NestsDeeperThan(mxml_node_t* root, int limit)
{
    int depth = 0;
    for (mxml_node_t* node = root; node;) {
        mxml_node_t* child = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetFirstChild(node) : nullptr;
        if (child) {
            if (++depth > limit)
                return true;
            node = child;
            continue;
        }
        // Climbs until a node has a next sibling, giving back one level per step; arriving at root
        // means that all was visited, and root's own siblings are not looked at.
        while (node != root && !mxmlGetNextSibling(node)) {
            node = mxmlGetParent(node);
            --depth;
        }
        if (node == root)
            break;
        node = mxmlGetNextSibling(node);
    }
    return false;
}

// Unlike GetInt, the whole text must be one number in the range of int, with blanks allowed only
// around it. "12abc", "" and "2147483648" all fail and leave value unchanged.
bool XMLHelper::GetCheckedInt(mxml_node_t* parent, const char* name, int& value)
{
    std::string text;
    if (!ElementText(parent, name, text))
        return false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t first = 0, last = text.size();
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    // from_chars takes a minus but no plus, so a plus is skipped here, and only before a digit:
    // "+5" is read and "+-5" is refused.
    if (last - first > 1 && text[first] == '+' && text[first + 1] >= '0' && text[first + 1] <= '9')
        ++first;
    int parsed = 0;
    const char* end = text.data() + last;
    const auto result = std::from_chars(text.data() + first, end, parsed);
    if (first == last || result.ec != std::errc() || result.ptr != end)
        return false;
    value = parsed;
    return true;
}

// --- Text writer ---

namespace {

// Tabs before an element are capped at this depth (as when a tree is saved).
constexpr size_t kMaxWriterIndent = 255;
// Texts from this size on are cut to their size when finished.
constexpr size_t kShrinkFrom = 1024 * 1024;

// Text as the tree writer saves it: the four characters named by entities,
// U+FEFF as a character reference.
void AppendSavedText(std::string& out, const char* text)
{
    // Start marks the first byte not yet written, so plain stretches are appended in one piece
    // whenever an entity interrupts them, and the rest at the end.
    const char* start = text;
    for (const char* at = text; *at; ++at) {
        const char* entity = nullptr;
        size_t skip = 1;
        switch (*at) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\xEF':
            // The second test runs only if the first byte matched, so a text ending after 0xEF is
            // not read past its NUL.
            if (at[1] != '\xBB' || at[2] != '\xBF')
                continue;
            entity = "&#xFEFF;";
            skip = 3;
            break;
        default: continue;
        }
        out.append(start, static_cast<size_t>(at - start));
        out += entity;
        // The loop adds one more step itself: for the three bytes of U+FEFF, at moves by two here
        // and start lands just behind them.
        at += skip - 1;
        start = at + 1;
    }
    out += start;
}

}  // namespace

XMLTextWriter::XMLTextWriter()
{
    mText.reserve(4096);
    mText += '<';
    mText += kDocumentName;
    mText += '>';
}

void XMLTextWriter::Indent(size_t depth)
{
    mText += '\n';
    mText.append(std::min(depth, kMaxWriterIndent), '\t');
}

// Must run before anything is written inside an element: Open leaves its start tag without the
// closing bracket, so that Close can still end a childless element with " />".
void XMLTextWriter::StartChild()
{
    if (mStartPending) {
        mText += '>';
        mStartPending = false;
    }
}

// Only the pointer to name is kept until the element is closed, so the string must live that long.
// Open("a"), AddInt("b", 1) and Finish give, after the declaration, <a>, a tab with <b>1</b>, and
// </a> on separate lines.
void XMLTextWriter::Open(const char* name)
{
    StartChild();
    Indent(mOpen.size());
    mText += '<';
    mText += name;
    mOpen.push_back(name);
    mStartPending = true;
}

// A call with nothing open does nothing. The name is popped before indenting, so the end tag gets
// the same depth as its start tag.
void XMLTextWriter::Close()
{
    if (mOpen.empty())
        return;
    const char* name = mOpen.back();
    mOpen.pop_back();
    if (mStartPending) {
        mText += " />";
        mStartPending = false;
        return;
    }
    Indent(mOpen.size());
    mText += "</";
    mText += name;
    mText += '>';
}

// The text is written as it stands, so it must hold no characters that need an entity; the callers
// here pass numbers, true or false, and date-times. Length 0 gives an empty element and text is
// not read.
void XMLTextWriter::AddRaw(const char* name, const char* text, size_t length)
{
    StartChild();
    Indent(mOpen.size());
    mText += '<';
    mText += name;
    if (length == 0) {
        mText += " />";
        return;
    }
    mText += '>';
    mText.append(text, length);
    mText += "</";
    mText += name;
    mText += '>';
}

void XMLTextWriter::AddString(const char* name, const char* text, bool escape)
{
    if (!text || !*text) {
        AddRaw(name, "", 0);
        return;
    }
    // Declared outside the condition because text may point into it until the element is written.
    std::string escaped;
    if (escape && XMLHelper::HasLowAscii(text)) {
        XMLHelper::EscapeLowAscii(text, escaped);
        text = escaped.c_str();
    }
    StartChild();
    Indent(mOpen.size());
    mText += '<';
    mText += name;
    mText += '>';
    AppendSavedText(mText, text);
    mText += "</";
    mText += name;
    mText += '>';
}

void XMLTextWriter::AddBool(const char* name, bool value)
{
    const char* text = value ? kTrue : kFalse;
    AddRaw(name, text, std::strlen(text));
}

void XMLTextWriter::AddInt(const char* name, int value)
{
    // Enough for the longest 64-bit number, 20 characters with its sign. to_chars writes no
    // terminating NUL, so the length comes from the returned pointer.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    AddRaw(name, text, static_cast<size_t>(result.ptr - text));
}

void XMLTextWriter::AddInt64(const char* name, int64_t value)
{
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
    AddRaw(name, text, static_cast<size_t>(result.ptr - text));
}

void XMLTextWriter::AddFloat(const char* name, float value)
{
    const std::string text = ToText(value);
    AddRaw(name, text.data(), text.size());
}

void XMLTextWriter::AddDateTime(const char* name, XMLHelper::DateTime value)
{
    const std::string text = XMLHelper::DateTimeText(value);
    AddRaw(name, text.data(), text.size());
}

// Closes whatever is still open, so the text is complete even after missing Close calls, and a
// repeated call adds nothing. The reference is to the writer's own string and is valid only as
// long as the writer. At 1 MiB of text, more than 256 KiB of spare room triggers the cut.
std::string& XMLTextWriter::Finish()
{
    while (!mOpen.empty())
        Close();
    if (mText.empty() || mText.back() != '\n')
        mText += '\n';
    // A large text may wait long to be sent: it keeps no room to grow.
    if (mText.size() >= kShrinkFrom && mText.capacity() - mText.size() > mText.size() / 4)
        mText.shrink_to_fit();
    return mText;
}
