#pragma once
// GlobalParamsCustom: poppler's process-wide settings filled from the
// installed poppler-data and from PDF language-support folders of this
// layout (top level only):
//
//   CMap/                      CMap files of one collection, named by its first
//                              entry "Adobe-<ordering>-0" (collection Adobe-<ordering>);
//                              also a ToUnicode CMap folder
//   <collection>.cidToUnicode  the collection's CID-to-Unicode table
//   <name>.nameToUnicode       glyph names: "<hex Unicode> <glyph name>" per line
//   <encoding>.unicodeMap      the Unicode map of an output encoding
//
// Poppler reads its tables from one data folder (cMap/, cidToUnicode/,
// nameToUnicode/, unicodeMap/). Once a language-support folder is
// registered, the object keeps a private folder of symbolic links in that
// shape (in $TMPDIR or /tmp): poppler-data's entries first, then each
// registered one, replacing an entry of the same name. That folder lives as
// long as the object. Crawler thread only.

#include <string>

class GlobalParamsCustom {
public:
    // Poppler's settings over the installed data.
    explicit GlobalParamsCustom(const std::string& popplerData = "/usr/share/poppler");
    ~GlobalParamsCustom();
    GlobalParamsCustom(const GlobalParamsCustom&) = delete;
    GlobalParamsCustom& operator=(const GlobalParamsCustom&) = delete;

    // Registers every entry of a language-support folder and remakes
    // poppler's settings; false when the folder cannot be read.
    bool RegisterFolder(const std::string& folder);

    // One entry each.
    bool parseCMapDir(const std::string& folder);
    bool parseCIDToUnicode(const std::string& file);
    bool parseNameToUnicode(const std::string& file);
    bool parseUnicodeMap(const std::string& file);

    const std::string& DataFolder() const { return mFolder; }

private:
    bool MakeFolder();
    bool Link(const char* kind, const std::string& name, const std::string& target);
    void Install();

    std::string mPopplerData;
    std::string mFolder;
};
