#pragma once
// Generators of hostile property lists: lists nested very deep, and binary
// lists whose shared references expand to huge trees.

#include <cstdint>
#include <string>
#include <vector>

// Writes a binary ("bplist00") property list object by object; references
// are object numbers, the top object is given at the end.
class BinaryPlistWriter {
public:
    uint64_t String(const std::string& ascii) { return Add(Marker(0x5, ascii.size()) + ascii); }
    uint64_t Array(const std::vector<uint64_t>& items) { return Add(Marker(0xA, items.size()) + Refs(items)); }
    uint64_t Dict(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& values)
    {
        return Add(Marker(0xD, keys.size()) + Refs(keys) + Refs(values));
    }
    // Reserves an object number to be filled later (for forward references).
    uint64_t Reserve() { return Add(std::string()); }
    void Set(uint64_t object, const std::string& encoded) { mObjects[object] = encoded; }
    std::string EncodedArray(const std::vector<uint64_t>& items) const { return Marker(0xA, items.size()) + Refs(items); }

    std::string Bytes(uint64_t top) const
    {
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (const std::string& object : mObjects) {
            offsets.push_back(out.size());
            out += object;
        }
        const uint64_t table = out.size();
        for (uint64_t offset : offsets)
            out += BigEndian(offset, 8);
        out += std::string(6, '\0');
        out += static_cast<char>(8);
        out += static_cast<char>(kRefSize);
        out += BigEndian(mObjects.size(), 8) + BigEndian(top, 8) + BigEndian(table, 8);
        return out;
    }

private:
    static constexpr size_t kRefSize = 4;

    static std::string BigEndian(uint64_t value, size_t width)
    {
        std::string out(width, '\0');
        for (size_t i = 0; i < width; ++i)
            out[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    }
    static std::string Marker(unsigned type, size_t count)
    {
        if (count < 15)
            return std::string(1, static_cast<char>((type << 4) | count));
        return std::string(1, static_cast<char>((type << 4) | 0xF)) + std::string(1, '\x13') + BigEndian(count, 8);
    }
    std::string Refs(const std::vector<uint64_t>& items) const
    {
        std::string out;
        for (uint64_t item : items)
            out += BigEndian(item, kRefSize);
        return out;
    }
    uint64_t Add(std::string encoded)
    {
        mObjects.push_back(std::move(encoded));
        return mObjects.size() - 1;
    }

    std::vector<std::string> mObjects;
};

// A calendar event whose "comment" is the string "deep" inside `arrays`
// nested arrays (the root dictionary is one level more).
inline std::string NestedBinaryEvent(int arrays)
{
    BinaryPlistWriter w;
    uint64_t inner = w.String("deep");
    for (int i = 0; i < arrays; ++i)
        inner = w.Array({inner});
    const uint64_t key = w.String("comment");
    return w.Bytes(w.Dict({key}, {inner}));
}

// The same in XML (the plist element and the root dictionary are two levels more).
inline std::string NestedXMLEvent(int arrays)
{
    std::string out = "<plist><dict><key>comment</key>";
    out.reserve(static_cast<size_t>(arrays) * 15 + 64);
    for (int i = 0; i < arrays; ++i)
        out += "<array>";
    out += "<string>deep</string>";
    for (int i = 0; i < arrays; ++i)
        out += "</array>";
    return out + "</dict></plist>";
}

// A calendar event whose "comment" holds `levels` arrays each holding the
// next one twice: a few hundred bytes (and the leaf) that expand to
// 2^levels copies of the leaf string.
inline std::string SharedBinaryEvent(int levels, const std::string& leaf = "x")
{
    BinaryPlistWriter w;
    uint64_t inner = w.String(leaf);
    for (int i = 0; i < levels; ++i)
        inner = w.Array({inner, inner});
    const uint64_t key = w.String("comment");
    return w.Bytes(w.Dict({key}, {inner}));
}
