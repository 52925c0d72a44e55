#pragma once
// The flavours of a clipping file (text clippings, web and file location
// files): the 'drag' resource with ID 128 of the file's resource fork lists
// them, each naming the resource that holds its data. On Linux the resource
// fork is the file's "com.apple.ResourceFork" extended attribute, in the
// user namespace that Linux requires of it.
//
// Resource fork (numbers big-endian):
//   0  data offset (4)   4  map offset (4)   8  data length (4)  12  map length (4)
//   map: +24 type list offset (2, from the map), +26 name list offset (2)
//   type list: count - 1 (2), then per type: type (4), count - 1 (2),
//              reference list offset (2, from the type list)
//   reference: ID (2), name offset (2), attributes (1), data offset (3,
//              from the data), handle (4); data: length (4), bytes
// 'drag' resource: flavour count (signed 2) at 14, then from 16 one entry
//   of 16 bytes per flavour: type (4) at 0, resource ID (signed 2) at 6.
// Every offset and count is checked against the bytes present: a damaged
// fork gives no flavours, never a read outside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kResourceForkAttribute[] = "user.com.apple.ResourceFork";

struct ClippingFlavour {
    std::string type;  // four characters
    std::string data;
};

// A resource of the fork, or none.
std::optional<std::string> ReadResource(std::string_view fork, std::string_view type, int id);
// The flavours in their order; empty when the fork has no 'drag' 128 or it
// is damaged (a count that is negative or runs past the resource).
std::vector<ClippingFlavour> ReadClippingFlavours(std::string_view fork);
// The fork of the file at path (the extended attribute); empty when none.
std::string ReadResourceFork(const std::string& path);
