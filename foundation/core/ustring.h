#pragma once
// UTF-16 text: 16-bit code units in host byte order, no byte-order mark.

#include <string>

using ustring = std::basic_string<unsigned short>;
