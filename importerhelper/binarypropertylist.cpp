/*
 * Decides whether property-list bytes have a shape libplist may be given, and parses those that
 * do. The binary check reads the trailer, then walks the object graph from the top object,
 * measuring depth, nodes and bytes as if shared objects were copied. The XML check scans the tags
 * once, counting elements and open levels. Both parse functions run their check first and call
 * libplist only on kFits.
 */
#include "importerhelper/binarypropertylist.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr unsigned kMarkerArray = 0xA;
constexpr unsigned kMarkerSet = 0xC;
constexpr unsigned kMarkerDict = 0xD;
constexpr unsigned kMarkerASCII = 0x5;
constexpr unsigned kMarkerUTF16 = 0x6;
constexpr unsigned kMarkerInt = 0x1;
constexpr unsigned kMarkerData = 0x4;
// What a node weighs besides its bytes, in the expanded size.
constexpr uint64_t kNodeWeight = 16;

// Most significant byte first: 01 02 gives 1 * 256 + 2 = 258. Callers keep width at 8 or less,
// since further bytes would push the first ones out of the value.
uint64_t BigEndian(const unsigned char* at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | at[i];
    return value;
}

// Run must take the sizes, count and table offset from the trailer before the other methods can
// use them. The bytes are borrowed, so they have to outlive the checker.
class BinaryChecker {
public:
    BinaryChecker(const unsigned char* data, size_t length) : mData(data), mLength(length) {}

    PropertyListShape Run()
    {
        if (mLength < kHeaderSize + kTrailerSize || std::memcmp(mData, "bplist00", kHeaderSize) != 0)
            return PropertyListShape::kMalformed;
        const unsigned char* trailer = mData + mLength - kTrailerSize;
        mOffsetSize = trailer[6];
        mRefSize = trailer[7];
        mObjectCount = BigEndian(trailer + 8, 8);
        const uint64_t top = BigEndian(trailer + 16, 8);
        mTableOffset = BigEndian(trailer + 24, 8);
        const uint64_t tableEnd = mLength - kTrailerSize;
        // Dividing the room avoids a product that could overflow. In 100 bytes the trailer starts
        // at 68; with the table at 50 and 1-byte entries, 18 objects fit and a count of 19 is
        // malformed. This also bounds the size of mState.
        if (mOffsetSize < 1 || mOffsetSize > 8 || mRefSize < 1 || mRefSize > 8 || mObjectCount == 0 ||
            top >= mObjectCount || mTableOffset < kHeaderSize || mTableOffset > tableEnd ||
            mObjectCount > (tableEnd - mTableOffset) / mOffsetSize)
            return PropertyListShape::kMalformed;
        mState.assign(mObjectCount, Visit{});
        uint64_t nodes = 0, bytes = 0;
        return Measure(top, 1, nodes, bytes);
    }

private:
    struct Visit {
        uint8_t state = 0;  // 0 not seen, 1 being measured, 2 measured
        uint16_t height = 0;
        uint64_t nodes = 0;
        uint64_t bytes = 0;
    };

    // Measures object `index` met at `depth`: its height and expanded node
    // count, memoised, so a list sharing objects is still read once.
    PropertyListShape Measure(uint64_t index, int depth, uint64_t& nodes, uint64_t& bytes)
    {
        Visit& visit = mState[index];
        if (visit.state == 1)
            return PropertyListShape::kMalformed;  // a reference cycle
        // The stored height replaces a second walk. A subtree of height 4 met again at depth 127
        // would reach 127 - 1 + 4 = 130, above the limit of 128, even if it fitted where it was
        // first met.
        if (visit.state == 2) {
            if (depth - 1 + visit.height > kMaxPropertyListDepth)
                return PropertyListShape::kTooDeep;
            nodes = visit.nodes;
            bytes = visit.bytes;
            return PropertyListShape::kFits;
        }
        const uint64_t offset = BigEndian(mData + mTableOffset + index * mOffsetSize, mOffsetSize);
        if (offset < kHeaderSize || offset >= mTableOffset)
            return PropertyListShape::kMalformed;
        const unsigned marker = mData[offset];
        const unsigned type = marker >> 4;
        if (type != kMarkerArray && type != kMarkerSet && type != kMarkerDict) {
            // A leaf; data and strings weigh their bytes.
            uint64_t weight = kNodeWeight;
            // Five ASCII characters weigh 16 + 5 = 21, five UTF-16 units 16 + 10 = 26. Bounding
            // count by mTableOffset first keeps the doubling from overflowing.
            if (type == kMarkerData || type == kMarkerASCII || type == kMarkerUTF16) {
                uint64_t count = 0, contents = 0;
                if (!Count(offset, count, contents) || count > mTableOffset)
                    return PropertyListShape::kMalformed;
                weight += type == kMarkerUTF16 ? 2 * count : count;
            }
            visit.state = 2;
            visit.height = 1;
            visit.nodes = 1;
            visit.bytes = weight;
            nodes = 1;
            bytes = weight;
            return PropertyListShape::kFits;
        }
        // Tested before the children are visited, so this function's own recursion is bounded too.
        if (depth > kMaxPropertyListDepth)
            return PropertyListShape::kTooDeep;
        uint64_t count = 0, at = 0;
        if (!Count(offset, count, at))
            return PropertyListShape::kMalformed;
        // The product may wrap for a huge count, but the next test refuses such a count by itself.
        // After Count succeeds, at is no greater than mTableOffset, so the subtraction there
        // cannot wrap.
        const uint64_t refs = type == kMarkerDict ? 2 * count : count;
        if (count > mTableOffset || refs > (mTableOffset - at) / mRefSize)
            return PropertyListShape::kMalformed;
        // Only containers pass through state 1, so meeting it again further down means the object
        // contains itself.
        visit.state = 1;
        uint64_t total = 1;
        uint64_t weight = kNodeWeight;
        int height = 0;
        for (uint64_t i = 0; i < refs; ++i) {
            const uint64_t child = BigEndian(mData + at + i * mRefSize, mRefSize);
            if (child >= mObjectCount)
                return PropertyListShape::kMalformed;
            // Key references come first: with count 3, references 0 to 2 are keys and 3 to 5 are
            // values. Only keys need the string check.
            if (type == kMarkerDict && i < count) {
                const uint64_t keyAt = BigEndian(mData + mTableOffset + child * mOffsetSize, mOffsetSize);
                if (keyAt < kHeaderSize || keyAt >= mTableOffset)
                    return PropertyListShape::kMalformed;
                if (!GoodKey(keyAt))
                    return PropertyListShape::kMalformed;
            }
            uint64_t childNodes = 0, childBytes = 0;
            const PropertyListShape shape = Measure(child, depth + 1, childNodes, childBytes);
            if (shape != PropertyListShape::kFits)
                return shape;
            total += childNodes;
            weight += childBytes;
            // A shared child is added once per reference: an array holding the same 10-node list
            // twice totals 1 + 10 + 10 = 21. Testing after each child ends the walk early and
            // keeps the sums from growing towards overflow.
            if (total > kMaxPropertyListObjects || weight > kMaxPropertyListExpandedBytes)
                return PropertyListShape::kTooLarge;
            height = std::max<int>(height, mState[child].height);
        }
        Visit& done = mState[index];
        done.state = 2;
        done.height = static_cast<uint16_t>(height + 1);
        done.nodes = nodes = total;
        done.bytes = bytes = weight;
        return PropertyListShape::kFits;
    }

    // The count of a container or string object at `at`, and where its
    // contents start; false when it runs past the objects.
    bool Count(uint64_t at, uint64_t& count, uint64_t& contents) const
    {
        // The low four bits hold a count up to 14; 15 means an integer object with the real count
        // follows. For bytes 5F 10 14 the width is 1 << 0 = 1, count becomes 20 and contents at +
        // 3.
        count = mData[at] & 0xF;
        contents = at + 1;
        if (count != 0xF)
            return true;
        if (contents >= mTableOffset || (mData[contents] >> 4) != kMarkerInt)
            return false;
        const size_t width = size_t{1} << (mData[contents] & 0xF);
        if (width > 8 || contents + 1 + width > mTableOffset)
            return false;
        count = BigEndian(mData + contents + 1, width);
        contents += 1 + width;
        return true;
    }

    // A dictionary key: an ASCII or UTF-16 string inside the objects, without
    // a NUL (libplist asserts on a key holding one) or a lone surrogate.
    bool GoodKey(uint64_t at) const
    {
        const unsigned type = mData[at] >> 4;
        if (type != kMarkerASCII && type != kMarkerUTF16)
            return false;
        uint64_t count = 0, contents = 0;
        if (!Count(at, count, contents))
            return false;
        const uint64_t unit = type == kMarkerUTF16 ? 2 : 1;
        // Compared by division, because count is still unchecked here and doubling it could wrap.
        if (count > (mTableOffset - contents) / unit)
            return false;
        if (type == kMarkerASCII)
            return std::memchr(mData + contents, 0, count) == nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            const unsigned u = (mData[contents + 2 * i] << 8) | mData[contents + 2 * i + 1];
            if (u == 0)
                return false;
            // A high surrogate needs a low one after it: D83D DE00 passes, and the extra ++i skips
            // its second half. A low unit reached by the loop itself has no partner and fails.
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 1 >= count)
                    return false;
                const unsigned low = (mData[contents + 2 * i + 2] << 8) | mData[contents + 2 * i + 3];
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                ++i;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return false;
            }
        }
        return true;
    }

    const unsigned char* mData;
    size_t mLength;
    size_t mOffsetSize = 0;
    size_t mRefSize = 0;
    uint64_t mObjectCount = 0;
    uint64_t mTableOffset = 0;
    std::vector<Visit> mState;
};

// The position just past `terminator` from `at`, or end.
const char* Past(const char* at, const char* end, const char* terminator)
{
    const size_t n = std::strlen(terminator);
    for (; static_cast<size_t>(end - at) >= n; ++at)
        if (std::memcmp(at, terminator, n) == 0)
            return at + n;
    return end;
}

}  // namespace

PropertyListShape CheckBinaryPropertyList(const char* data, size_t length)
{
    if (data == nullptr)
        return PropertyListShape::kMalformed;
    return BinaryChecker(reinterpret_cast<const unsigned char*>(data), length).Run();
}

// Jumps from one '<' to the next without building anything. For a plist element around an array
// holding one self-closing true, depth goes 1, 2, 1, 0 and elements ends at 3.
PropertyListShape CheckXMLPropertyList(const char* data, size_t length)
{
    if (data == nullptr)
        return PropertyListShape::kMalformed;
    const char* at = data;
    const char* const end = data + length;
    int depth = 0;
    size_t elements = 0;
    while ((at = static_cast<const char*>(std::memchr(at, '<', static_cast<size_t>(end - at)))) != nullptr) {
        ++at;
        // Comments and CDATA come before the plain '!' case, which would stop at the first '>' and
        // then count any tags in the rest of their text as elements.
        if (end - at >= 3 && std::memcmp(at, "!--", 3) == 0) {
            at = Past(at, end, "-->");
        } else if (end - at >= 8 && std::memcmp(at, "![CDATA[", 8) == 0) {
            at = Past(at, end, "]]>");
        } else if (at < end && *at == '?') {
            at = Past(at, end, "?>");
        } else if (at < end && *at == '!') {
            at = Past(at, end, ">");
        } else if (at < end && *at == '/') {
            if (depth > 0)
                --depth;
            at = Past(at, end, ">");
        } else {
            // Every element counts (the parser nests only arrays and
            // dictionaries, but it is not trusted to refuse other nesting).
            const char* close = Past(at, end, ">");
            // close is just past the '>', so the two bytes before it reveal a self-closing tag,
            // which counts as an element but opens no level.
            const bool empty = close - at >= 2 && close[-1] == '>' && close[-2] == '/';
            if (++elements > kMaxPropertyListObjects)
                return PropertyListShape::kTooLarge;
            if (!empty && ++depth > kMaxPropertyListDepth)
                return PropertyListShape::kTooDeep;
            at = close;
        }
        if (at == end)
            break;
    }
    return PropertyListShape::kFits;
}

plist_t ParseBinaryPropertyList(const char* data, size_t length, PropertyListShape* shape)
{
    PropertyListShape found = PropertyListShape::kMalformed;
    // libplist takes a 32-bit length. A longer input stays kMalformed, because the cast below
    // would hand the parser fewer bytes than were checked.
    if (data != nullptr && length > 0 && length <= std::numeric_limits<uint32_t>::max())
        found = CheckBinaryPropertyList(data, length);
    if (shape)
        *shape = found;
    if (found != PropertyListShape::kFits)
        return nullptr;
    // If libplist refuses the bytes and sets nothing, the caller gets null although *shape says
    // kFits.
    plist_t parsed = nullptr;
    plist_from_bin(data, static_cast<uint32_t>(length), &parsed);
    return parsed;
}

plist_t ParseXMLPropertyList(const char* data, size_t length, PropertyListShape* shape)
{
    PropertyListShape found = PropertyListShape::kMalformed;
    if (data != nullptr && length > 0 && length <= std::numeric_limits<uint32_t>::max())
        found = CheckXMLPropertyList(data, length);
    if (shape)
        *shape = found;
    if (found != PropertyListShape::kFits)
        return nullptr;
    plist_t parsed = nullptr;
    plist_from_xml(data, static_cast<uint32_t>(length), &parsed);
    return parsed;
}
