/*
 * Builds small office files for tests by assembling their XML as strings and packing the strings
 * into a zip archive. MakeOdt and MakeDocx each wrap a caller's body fragment and metadata in the
 * needed envelope, then pass the members to MakeZip, which writes them or throws. Caller text goes
 * into the XML as it stands, so characters such as & and < must already be escaped.
 */
#pragma once
// Test documents made by the tests: OpenDocument text and Office Open XML
// word-processing files (a zip archive of XML members, through libzip).

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Writes a zip archive at path holding the members (name, bytes) in order.
inline void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members)
{
    int error = 0;
    // ZIP_TRUNCATE discards the contents of an archive already at this path.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("cannot create " + path);
    for (const auto& [name, bytes] : members) {
        // The final 0 leaves the buffer with the caller. libzip does not copy it and reads it as
        // late as zip_close, so the member strings must live until then; iterating by reference
        // over the caller's vector ensures that.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            // The archive owns a source once it has been added; after a failed add it is still
            // ours to free. A null source is accepted here.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot add " + name);
        }
    }
    // The file is actually written at this point. When that fails the archive stays open, so it
    // has to be discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write " + path);
    }
}

// An OpenDocument text whose paragraphs are the given XML fragments.
inline void MakeOdt(const std::string& path, const std::string& bodyXml, const std::string& title,
                    const std::string& creator, const std::vector<std::string>& keywords)
{
    // The body may use the prefixes office and text, as no others are declared.
    const std::string content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
        "<office:automatic-styles/><office:body><office:text>" +
        bodyXml + "</office:text></office:body></office:document-content>";
    std::string keywordXml;
    // One element per keyword, and none for an empty list.
    for (const std::string& keyword : keywords)
        keywordXml += "<meta:keyword>" + keyword + "</meta:keyword>";
    const std::string meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<office:document-meta xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\" office:version=\"1.2\"><office:meta>"
        "<dc:title>" + title + "</dc:title><dc:creator>" + creator + "</dc:creator>" + keywordXml +
        "</office:meta></office:document-meta>";
    // The mimetype member goes first, where OpenDocument expects it; MakeZip keeps the order
    // given.
    MakeZip(path, {{"mimetype", "application/vnd.oasis.opendocument.text"},
                   {"content.xml", content},
                   {"meta.xml", meta},
                   {"META-INF/manifest.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
                    "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"/>"}});
}

// A word-processing document whose body is the given XML (w: paragraphs).
inline void MakeDocx(const std::string& path, const std::string& bodyXml, const std::string& title,
                     const std::string& creator, const std::string& keywords)
{
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        bodyXml + "</w:body></w:document>";
    // Keywords are a single string in one element here, unlike the list in MakeOdt.
    const std::string core =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
        title + "</dc:title><dc:creator>" + creator + "</dc:creator><cp:keywords>" + keywords +
        "</cp:keywords></cp:coreProperties>";
    // The package has no relationship parts, so it suits a reader that opens these members by
    // their fixed names.
    MakeZip(path, {{"[Content_Types].xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                   {"word/document.xml", document},
                   {"docProps/core.xml", core}});
}
