/*
 * Turns bytes into Base64 text and back, holding no state between calls. Encoding cuts the input
 * into three-byte groups and passes each through the single-group Encode. Block decoding does the
 * reverse with the single-group Decode and reports bad characters, while DecodeHeaderStr gathers
 * bits itself and passes over characters it does not know.
 */
#include "foundation/net/base64encoder.h"

#include "foundation/core/memblock.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// The 6-bit value of a Base64 character, -1 outside the alphabet.
int Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsSkipped(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void EncodeTo(const unsigned char* data, size_t size, std::string& out, bool lineBreaks)
{
    const CBase64Encoder encoder;
    out.clear();
    // Three input bytes give four characters, a partial group included: 4 bytes reserve 8. A full
    // line of 76 characters holds 57 bytes and needs two more for its CR LF.
    out.reserve((size + 2) / 3 * 4 + (lineBreaks ? size / 57 * 2 + 2 : 0));
    int column = 0;
    for (size_t i = 0; i < size; i += 3) {
        char group[4];
        const size_t left = size - i;
        encoder.Encode(data + i, group, static_cast<short>(left < 3 ? left : 3));
        out.append(group, 4);
        column += 4;
        // The break goes in only when more input follows: 57 bytes give one line with no CR LF, 58
        // give 76 characters, CR LF and 4 more.
        if (lineBreaks && column >= CBase64Encoder::kLineLength && i + 3 < size) {
            out += "\r\n";
            column = 0;
        }
    }
}

}  // namespace

void CBase64Encoder::Encode(const unsigned char* in, char* out, short count) const
{
    // "Man" is 77, 97, 110 and splits into 19, 22, 5, 46, giving "TWFu"; "M" alone gives "TQ==".
    // Bytes past count are taken as 0 and never read.
    const unsigned int b0 = in[0];
    const unsigned int b1 = count > 1 ? in[1] : 0;
    const unsigned int b2 = count > 2 ? in[2] : 0;
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out[2] = count > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : kPad;
    out[3] = count > 2 ? kAlphabet[b2 & 0x3F] : kPad;
}

bool CBase64Encoder::Decode(const char* in, unsigned char* out, short* count) const
{
    bool valid = true;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        // A "=" among the first two characters is no padding: it goes to Value, gets -1 and makes
        // the group invalid.
        const bool padding = in[i] == kPad && i >= 2;
        values[i] = padding ? 0 : Value(in[i]);
        if (values[i] < 0) {
            values[i] = 0;
            valid = false;
        }
    }
    // All three bytes are written whatever the count, so out needs room for three.
    out[0] = static_cast<unsigned char>((values[0] << 2) | (values[1] >> 4));
    out[1] = static_cast<unsigned char>(((values[1] & 0x0F) << 4) | (values[2] >> 2));
    out[2] = static_cast<unsigned char>(((values[2] & 0x03) << 6) | values[3]);
    *count = in[2] == kPad ? 1 : in[3] == kPad ? 2 : 3;
    // "TQ=x" still yields its one byte, but the result is false.
    if (in[2] == kPad && in[3] != kPad)
        valid = false;
    return valid;
}

void CBase64Encoder::Encode(const memblock& in, memblock* out, bool lineBreaks) const
{
    // Built apart from *out, so in and *out may be the same block.
    std::string text;
    EncodeTo(reinterpret_cast<const unsigned char*>(in.data()), in.size(), text, lineBreaks);
    out->clear();
    out->append(text);
}

bool CBase64Encoder::Decode(const memblock& in, memblock* out, unsigned long* consumed) const
{
    const char* data = in.data();
    const unsigned long size = in.size();
    std::string bytes;
    bytes.reserve(size / 4 * 3);
    bool valid = true;
    unsigned long pos = 0;
    for (;;) {
        unsigned long start = pos;
        while (start < size && IsSkipped(data[start]))
            ++start;
        if (size - start < 4)
            break;
        unsigned char group[3];
        short count = 0;
        // Decode stands left of && so that groups after a bad one are still decoded.
        valid = Decode(data + start, group, &count) && valid;
        bytes.append(reinterpret_cast<const char*>(group), static_cast<size_t>(count));
        // Moves only past whole groups: for "TWFu" followed by CR LF, *consumed is 4.
        pos = start + 4;
    }
    out->clear();
    out->append(bytes);
    if (consumed)
        *consumed = pos;
    return valid;
}

// The output is cleared before the input is read, so in and out must be different strings.
void CBase64Encoder::EncodeHeaderStr(const std::string& in, std::string& out) const
{
    EncodeTo(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out, false);
}

void CBase64Encoder::DecodeHeaderStr(const std::string& in, std::string& out) const
{
    out.clear();
    unsigned int bits = 0;
    int bitCount = 0;
    for (char c : in) {
        if (c == kPad)
            break;
        const int value = Value(c);
        if (value < 0)
            continue;
        // "TQ==" gathers 19 and 16 into 12 bits, 1232; shifted right by 4 that is 77, "M", and the
        // 4 bits left over are dropped. Old high bits fall off the unsigned value harmlessly.
        bits = (bits << 6) | static_cast<unsigned int>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
}
