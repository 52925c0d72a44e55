/*
 * Writes minimal PDF files as strings, one page per text, either plain or encrypted. PagesPdf and
 * ProtectedPagesPdf build the list of object bodies and pass it to PdfWithObjects, which numbers
 * them by position and adds the cross-reference table and trailer. References between objects are
 * therefore computed from the list's size as it grows, and the order of the pushes matters. The
 * RC4, MD5 and hex helpers serve the encrypted form.
 */
#pragma once
// Test documents made by the tests: small PDF files of text pages, plain
// or encrypted with permissions.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// A PDF file of the objects (numbered from 1, the catalog first) with its
// cross-reference table; trailer: entries added to the trailer dictionary.
inline std::string PdfWithObjects(const std::vector<std::string>& objects, const std::string& trailer)
{
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the object's number. The header is
        // 9 bytes long, so the first offset is 9.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The count is one more than the objects because entry 0, the head of the free list, comes
    // first.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        // A cross-reference entry must be exactly 20 bytes, as readers seek by multiplying: 10
        // digits, a space, 5 digits, a space, n, a space and a line feed.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    // The extra entries follow "R" directly, so a non-empty trailer argument has to begin with a
    // space.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A PDF of one page per text (Helvetica, one line each), with its cross-reference table;
// info: the entries of its document-information dictionary (none when empty).
inline std::string PagesPdf(const std::vector<std::string>& texts, const std::string& info = "")
{
    // The empty second slot reserves object 2 for the page tree, which can be written once the
    // page numbers are known.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Object numbers start at 1, so this is the number the next push will get. With three
        // objects in place the first page is 4 and its content 5, the second page 6 and its
        // content 7.
        const size_t page = objects.size() + 1;
        // The text is not escaped, so a backslash or an unbalanced parenthesis in it would change
        // the PDF string.
        const std::string stream = "BT /F1 12 Tf 72 720 Td (" + texts[i] + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(page + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
        kids += std::to_string(page) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(texts.size()) + " >>";
    if (!info.empty())
        objects.push_back("<< " + info + " >>");
    // The information dictionary was pushed last, so the list's size is its number.
    return PdfWithObjects(objects, info.empty() ? "" : " /Info " + std::to_string(objects.size()) + " 0 R");
}

// RC4 of data with key (the cipher of the PDF standard security handler, revision 2).
inline std::string PdfRC4(const std::string& key, const std::string& data)
{
    // Starts as the values 0 to 255 in order and is then shuffled by the key, which must not be
    // empty because its size is a divisor. Applying the cipher twice with the same key gives back
    // the data.
    unsigned char state[256];
    for (int i = 0; i < 256; ++i)
        state[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + state[i] + static_cast<unsigned char>(key[static_cast<size_t>(i) % key.size()])) & 0xFF;
        std::swap(state[i], state[j]);
    }
    std::string out = data;
    for (size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
        i = (i + 1) & 0xFF;
        j = (j + state[i]) & 0xFF;
        std::swap(state[i], state[j]);
        out[k] = static_cast<char>(out[k] ^ state[(state[i] + state[j]) & 0xFF]);
    }
    return out;
}

// Returns the 16 raw digest bytes, not hex text.
inline std::string PdfMD5(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

inline std::string PdfHex(const std::string& bytes)
{
    std::string hex;
    char pair[3];
    // Unsigned, since a negative char would be widened and print as more than two digits.
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// A PDF of one page per text, encrypted (40-bit RC4) with an empty user
// password and an owner password, whose permission bits are permissions
// (-60: printing only, no copying; -4: everything).
inline std::string ProtectedPagesPdf(const std::vector<std::string>& texts, int32_t permissions)
{
    static const unsigned char kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                               0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                               0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    const std::string padding(reinterpret_cast<const char*>(kPadding), 32);
    // Passwords are filled up to 32 bytes: the 12 characters here take 20 bytes of padding. An
    // empty user password is the padding alone.
    const std::string ownerPadded = std::string("owner-secret") + padding.substr(0, 32 - 12);
    // The owner entry is the padded user password encrypted under the first 5 digest bytes of the
    // padded owner password.
    const std::string owner = PdfRC4(PdfMD5(ownerPadded).substr(0, 5), padding);
    const std::string id = PdfMD5("a test document");
    std::string p(4, '\0');
    // Lowest byte first: -60 is 0xFFFFFFC4 and gives C4 FF FF FF.
    for (int k = 0; k < 4; ++k)
        p[static_cast<size_t>(k)] = static_cast<char>((static_cast<uint32_t>(permissions) >> (8 * k)) & 0xFF);
    // A reader recomputes this key from /O, /P and the first /ID string, so the values hashed here
    // must be the ones written to the file, joined in this order.
    const std::string key = PdfMD5(padding + owner + p + id).substr(0, 5);
    const std::string user = PdfRC4(key, padding);
    // Each object has its own key: the 5 file key bytes, 3 bytes of object number with the lowest
    // first, and 2 zero bytes for generation 0. Of the digest, 5 + 5 = 10 bytes are used.
    const auto objectKey = [&](size_t number) {
        std::string salt = key;
        salt += static_cast<char>(number & 0xFF);
        salt += static_cast<char>((number >> 8) & 0xFF);
        salt += static_cast<char>((number >> 16) & 0xFF);
        salt += std::string(2, '\0');
        return PdfMD5(salt).substr(0, 10);
    };

    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (size_t i = 0; i < texts.size(); ++i) {
        const size_t page = objects.size() + 1;
        // The stream is object page + 1, so its key is made from that number and not from the
        // page's. RC4 keeps the length, so /Length below holds for the encrypted bytes.
        const std::string stream = PdfRC4(objectKey(page + 1), "BT /F1 12 Tf 72 720 Td (" + texts[i] + ") Tj ET");
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(page + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
        kids += std::to_string(page) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(texts.size()) + " >>";
    // Pushed last, so that the trailer can refer to it by the list's size; with one text it is
    // object 6.
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + PdfHex(owner) + "> /U <" + PdfHex(user) + "> /P " +
                      std::to_string(permissions) + " >>");
    return PdfWithObjects(objects, " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<" + PdfHex(id) +
                                       "> <" + PdfHex(id) + ">]");
}
