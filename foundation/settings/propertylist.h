#pragma once
// XML property lists (version 1.0): the text form of preference domains.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
//   <plist version="1.0">
//   <dict>
//   	<key>Name</key>
//   	<string>value</string>
//   	...
//   </dict>
//   </plist>
//
// Values: string, integer, real, true/false, date, data, array and dict.
// Dates and data are kept as their text so that they survive a rewrite.

#include <string>
#include <utility>
#include <vector>

struct PropertyListValue {
    enum Kind { kString, kInteger, kReal, kBool, kDate, kData, kArray, kDict };

    Kind kind = kString;
    std::string text;   // string, integer, real, date and data
    bool boolean = false;
    std::vector<PropertyListValue> items;  // array
    std::vector<std::string> keys;         // dict, parallel to items
};

// Parses a property list; false (and value untouched) when the text is not
// a well-formed property list.
bool ParsePropertyList(const std::string& text, PropertyListValue& value);

// The XML text of a property list whose top value is the given one.
std::string FormatPropertyList(const PropertyListValue& value);
