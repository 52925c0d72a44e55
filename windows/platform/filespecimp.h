#pragma once
// CFileSpecImp on Windows (filespecimp.cpp here). Holds one absolute path with
// backslashes ("C:\dir\file", "\\server\share\dir" or "\dir" on the current
// drive), never in the extended-length form; every wide file call gets that
// form (GetExtendedLengthPath). A slash is read as a backslash, relative
// paths are made whole with GetFullPathNameW, and two paths are equal when
// they differ only in letter case.
//
// File names (ValidateFileName): \ / : * ? " < > | become '_', "." and ".."
// become "_" and "__"; a name that would make the path longer than 260
// characters throws.
//
// Win32 errors become 'file' errors: 2 -> what 2, 5 and 183 -> 5, 111 -> 1,
// 161 -> 3, anything else (-1 included) -> 100.

#include <string>

#include "foundation/platform/filespecimp.h"

// "\\?\" in front of path, or "\\?\UNC\" in place of a leading "\\".
void GetExtendedLengthPath(ustring& path);
// The extended-length form of the item's path, ready for a wide call.
std::wstring ExtendedPath(const CFileSpecImp& spec);

// The call that connects a network share for container 8 (remote name,
// password, user name). Tests put a recorder here; returns the former.
using ShareConnector = void (*)(const std::string& remote, const std::string& password, const std::string& user);
ShareConnector SetShareConnector(ShareConnector connector);

// Conversions between ustring and the wide strings of Win32 (both UTF-16).
std::wstring ToWide(const ustring& text);
ustring FromWide(const wchar_t* text, size_t length);
inline ustring FromWide(const std::wstring& text) { return FromWide(text.data(), text.size()); }
