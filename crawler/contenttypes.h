#pragma once
// ContentTypeTable: the content types this system knows (identifiers such as
// "public.plain-text"), what each conforms to and the file-name extensions
// that name it. Built-in declarations come first; importer plug-ins add
// theirs. Identifiers and extensions are compared without regard to ASCII
// case. Filled once, then read.
//
// MIME types (mimetypes.h) need no declaration: one is declared on first use
// as conforming to the system type it stands for, if any (text/plain to
// public.plain-text, source-code types to public.source-code...), then to its
// shared-mime-info parents. Those lookups are locked.

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct ContentTypeDeclaration {
    std::string identifier;
    std::vector<std::string> conformsTo;
    std::vector<std::string> extensions;
};

class ContentTypeTable {
public:
    // The table with the built-in declarations.
    ContentTypeTable();

    // Adds a declaration; one for an identifier already declared is ignored.
    void Declare(const ContentTypeDeclaration& declaration);
    // The declaration of an identifier, or null.
    const ContentTypeDeclaration* Find(const std::string& identifier) const;

    // True when type is other, or conforms to it through the declarations
    // (a declaration loop ends the search).
    bool ConformsTo(const std::string& type, const std::string& other) const;

    // The first declared type with that extension (and, when conformingTo is
    // not empty, conforming to it); empty when there is none.
    std::string PreferredTypeForExtension(const std::string& extension, const std::string& conformingTo = {}) const;

    static std::string Lower(const std::string& text);

private:
    bool ConformsTo(const std::string& type, const std::string& other, std::vector<std::string>& seen) const;

    const ContentTypeDeclaration* FindMimeType(const std::string& lowerIdentifier) const;

    std::vector<ContentTypeDeclaration> mDeclarations;
    mutable std::mutex mMimeMutex;
    mutable std::map<std::string, ContentTypeDeclaration> mMimeDeclarations;  // lower-case MIME type
    std::unordered_map<std::string, size_t> mByIdentifier;  // lower-case identifier
};
