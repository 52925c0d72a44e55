/*
 * Walks a resource fork held as bytes and copies single resources out of it. ReadResourceFork
 * fetches the bytes from the extended attribute; ReadClippingFlavours looks up the 'drag' list in
 * them, then calls ReadResource again for each entry's type and ID. U16 and U32 do no checks, so
 * every range has to be tested before they read it. Nothing is kept between calls.
 */
#include "app/preview/clippingflavours.h"

#include <sys/xattr.h>

namespace {

// A larger fork is not a clipping's.
constexpr size_t kMaxForkBytes = 16 * 1024 * 1024;
constexpr size_t kForkHeaderBytes = 16;
constexpr size_t kMapTypeListOffset = 24;
constexpr size_t kTypeEntryBytes = 8;
constexpr size_t kReferenceBytes = 12;
constexpr size_t kDragCountOffset = 14;
constexpr size_t kDragEntriesOffset = 16;
constexpr size_t kDragEntryBytes = 16;
constexpr size_t kDragEntryIDOffset = 6;
constexpr int kDragResourceID = 128;

bool Fits(std::string_view bytes, uint64_t offset, uint64_t length)
{
    // Testing the offset first keeps the subtraction from going below zero, and no sum is formed
    // that could wrap: with 10 bytes, offset 8 and length 3 fail because only 2 remain.
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

uint32_t U32(std::string_view b, size_t at)
{
    // The cast to uint8_t keeps a negative char from spreading its sign over the higher bytes.
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

uint16_t U16(std::string_view b, size_t at)
{
    return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

} // namespace

std::optional<std::string> ReadResource(std::string_view fork, std::string_view type, int id)
{
    if (type.size() != 4 || !Fits(fork, 0, kForkHeaderBytes))
        return std::nullopt;
    const uint64_t dataOffset = U32(fork, 0);
    const uint64_t mapOffset = U32(fork, 4);
    if (!Fits(fork, mapOffset, kMapTypeListOffset + 4))
        return std::nullopt;
    const uint64_t typeList = mapOffset + U16(fork, mapOffset + kMapTypeListOffset);
    if (!Fits(fork, typeList, 2))
        return std::nullopt;
    // The fork stores the count less one: 0 means one type, and the mask turns 0xFFFF into 0, an
    // empty list.
    const unsigned types = (U16(fork, typeList) + 1u) & 0xFFFF;
    for (unsigned t = 0; t < types; ++t) {
        const uint64_t entry = typeList + 2 + uint64_t(t) * kTypeEntryBytes;
        if (!Fits(fork, entry, kTypeEntryBytes))
            return std::nullopt;
        if (fork.substr(entry, 4) != type)
            continue;
        const unsigned count = U16(fork, entry + 4) + 1u;
        const uint64_t references = typeList + U16(fork, entry + 6);
        for (unsigned r = 0; r < count; ++r) {
            const uint64_t reference = references + uint64_t(r) * kReferenceBytes;
            if (!Fits(fork, reference, kReferenceBytes))
                return std::nullopt;
            if (static_cast<int16_t>(U16(fork, reference)) != id)
                continue;
            // The mask drops the attributes byte that shares this word: 0x20000100 gives offset
            // 0x100.
            const uint64_t at = dataOffset + (U32(fork, reference + 4) & 0xFFFFFF);
            if (!Fits(fork, at, 4))
                return std::nullopt;
            const uint64_t length = U32(fork, at);
            if (!Fits(fork, at + 4, length))
                return std::nullopt;
            return std::string(fork.substr(at + 4, length));
        }
        // The first entry of a type decides; a later entry of the same type is not searched.
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<ClippingFlavour> ReadClippingFlavours(std::string_view fork)
{
    std::vector<ClippingFlavour> flavours;
    const std::optional<std::string> drag = ReadResource(fork, "drag", kDragResourceID);
    if (!drag || !Fits(*drag, kDragCountOffset, 2))
        return flavours;
    const int count = static_cast<int16_t>(U16(*drag, kDragCountOffset));
    // One check covers the whole table, so the loop can read its entries directly: a count of 2
    // needs 48 bytes, with the IDs at 22 and 38.
    if (count < 0 || drag->size() < kDragEntriesOffset + kDragEntryBytes * static_cast<size_t>(count))
        return flavours;
    for (int k = 0; k < count; ++k) {
        const size_t entry = kDragEntriesOffset + kDragEntryBytes * static_cast<size_t>(k);
        const std::string type = drag->substr(entry, 4);
        const int id = static_cast<int16_t>(U16(*drag, entry + kDragEntryIDOffset));
        // An entry whose resource cannot be read is left out; the others keep their order.
        if (std::optional<std::string> data = ReadResource(fork, type, id))
            flavours.push_back({type, std::move(*data)});
    }
    return flavours;
}

std::string ReadResourceFork(const std::string& path)
{
    const ssize_t size = getxattr(path.c_str(), kResourceForkAttribute, nullptr, 0);
    if (size <= 0 || static_cast<size_t>(size) > kMaxForkBytes)
        return std::string();
    std::string fork(static_cast<size_t>(size), '\0');
    // The attribute can change between the two calls: if it has grown this one fails, and if it
    // has shrunk the string is cut to what was read.
    const ssize_t read = getxattr(path.c_str(), kResourceForkAttribute, fork.data(), fork.size());
    if (read < 0)
        return std::string();
    fork.resize(static_cast<size_t>(read));
    return fork;
}
