/*
 * Turns launch parameters and the launch outcome into bytes and back: the params as text lines,
 * the result as little-endian binary. A launcher's params go through FormatIndexerParams and
 * ParseIndexerParams; the answer returns through FormatIndexerResult, TakeIndexerResult and
 * ParseIndexerResult. The fields carry no labels, so both functions of a pair must keep the same
 * order and widths. The params parser tolerates missing lines, while the result parser accepts
 * only an exact fit.
 */
#include "foundation/platform/launchparams.h"

#include <cctype>
#include <climits>
#include <random>

#include "foundation/platform/launchfiles.h"

namespace {

// Lowest byte first: 0x1234 in 2 bytes becomes 34 12. Bits above the given width are dropped.
void PutLE(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// On false, pos and value stay as they were.
bool GetLE(const std::string& in, size_t& pos, int bytes, uint64_t& value)
{
    // The first test keeps the unsigned subtraction from wrapping when pos lies past the end.
    if (pos > in.size() || in.size() - pos < static_cast<size_t>(bytes))
        return false;
    value = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from sign-extending into the higher
    // bits.
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += bytes;
    return true;
}

int32_t AsInt32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

// "a\n\nb" yields "a", "", "b", then "" for good: a caller can't tell an empty line from the end,
// except by *pos.
std::string NextParamsLine(const std::string& text, size_t* pos)
{
    if (*pos >= text.size())
        return std::string();
    const size_t end = text.find('\n', *pos);
    std::string line = text.substr(*pos, end == std::string::npos ? std::string::npos : end - *pos);
    *pos = end == std::string::npos ? text.size() : end + 1;
    return line;
}

int ParamsNumber(const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-'))
        negative = line[i++] == '-';
    long long value = 0;
    for (; i < line.size() && isdigit(static_cast<unsigned char>(line[i])); ++i) {
        value = value * 10 + (line[i] - '0');
        // Capping at each digit keeps a long number from overflowing. The cap is one above INT_MAX
        // so that "-2147483648" and anything below it come out as INT_MIN; the positive side is
        // lowered to INT_MAX after the sign is applied.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(value);
}

// No string field may hold a "\n": it would push each later field down a line when parsed.
std::string FormatIndexerParams(const IndexerParams& params)
{
    std::string text;
    text += params.crawlerPath + "\n";
    text += params.indexPath + "\n";
    text += std::string(params.deleteIndex ? "1" : "0") + "\n";
    text += std::string(params.updateAtLaunch ? "1" : "0") + "\n";
    text += std::to_string(params.sourceID) + "\n";
    text += params.sourceKind + "\n";
    text += params.localLoginKey + "\n";
    text += std::to_string(params.launcherPID) + "\n";
    return text;
}

IndexerParams ParseIndexerParams(const std::string& text)
{
    IndexerParams params;
    size_t pos = 0;
    params.crawlerPath = NextParamsLine(text, &pos);
    params.indexPath = NextParamsLine(text, &pos);
    // Only the number 1 switches a flag on; a missing line reads as 0 and leaves it off.
    params.deleteIndex = ParamsNumber(NextParamsLine(text, &pos)) == 1;
    params.updateAtLaunch = ParamsNumber(NextParamsLine(text, &pos)) == 1;
    params.sourceID = ParamsNumber(NextParamsLine(text, &pos));
    params.sourceKind = NextParamsLine(text, &pos);
    params.localLoginKey = NextParamsLine(text, &pos);
    params.launcherPID = ParamsNumber(NextParamsLine(text, &pos));
    return params;
}

std::string FormatIndexerResult(uint16_t crawlerPort, uint16_t queryPort, const HierarchicalException* failure)
{
    std::string out;
    PutLE(out, crawlerPort, 2);
    PutLE(out, queryPort, 2);
    const size_t count = failure ? failure->Levels().size() : 0;
    PutLE(out, static_cast<uint32_t>(count), 4);
    if (!failure)
        return out;
    for (const HierarchicalException::Level& level : failure->Levels()) {
        PutLE(out, static_cast<uint32_t>(level.classCode), 4);
        PutLE(out, static_cast<uint32_t>(level.what), 4);
        PutLE(out, static_cast<uint32_t>(level.when), 4);
        PutLE(out, static_cast<uint32_t>(level.err), 4);
        // Capped so that the length fits its two bytes and equals the bytes appended. A level
        // named "abc" takes 18 + 3 bytes, 29 with the header.
        const size_t length = level.name.size() < kMaxResultLevelName ? level.name.size() : kMaxResultLevelName;
        PutLE(out, length, 2);
        out.append(level.name, 0, length);
    }
    return out;
}

// On false, result may hold the ports and levels read so far, so use it only on true.
bool ParseIndexerResult(const std::string& bytes, IndexerResult& result)
{
    size_t pos = 0;
    uint64_t value = 0;
    result = IndexerResult();
    if (!GetLE(bytes, pos, 2, value))
        return false;
    result.crawlerPort = static_cast<uint16_t>(value);
    if (!GetLE(bytes, pos, 2, value))
        return false;
    result.queryPort = static_cast<uint16_t>(value);
    if (!GetLE(bytes, pos, 4, value))
        return false;
    const int32_t count = AsInt32(value);
    if (count < 0)
        return false;
    // Nothing is reserved from count, so an overstated count simply fails at the first level that
    // isn't there.
    for (int32_t i = 0; i < count; ++i) {
        HierarchicalException::Level level;
        uint64_t code = 0, what = 0, when = 0, err = 0, length = 0;
        if (!GetLE(bytes, pos, 4, code) || !GetLE(bytes, pos, 4, what) || !GetLE(bytes, pos, 4, when) ||
            !GetLE(bytes, pos, 4, err) || !GetLE(bytes, pos, 2, length) || bytes.size() - pos < length)
            return false;
        level.classCode = static_cast<unsigned long>(code);
        level.what = AsInt32(what);
        level.when = AsInt32(when);
        level.err = AsInt32(err);
        level.name = bytes.substr(pos, length);
        pos += length;
        result.levels.push_back(level);
    }
    // Bytes left over after the last level also make the result invalid.
    return pos == bytes.size();
}

IndexerResultTaken TakeIndexerResult(std::string* bytes)
{
    // Take comes before the params check: in the other order, an indexer could take its params and
    // report in between, and its own result would pass for an earlier one.
    if (!LaunchFiles::Take(kIndexerResultFileName, bytes))
        return IndexerResultTaken::kNone;
    return LaunchFiles::Exists(kIndexerParamsFileName) ? IndexerResultTaken::kEarlier : IndexerResultTaken::kOwn;
}

std::string FormatCrawlerParams(uint16_t port, const std::string& sourceKind, const std::string& indexPath,
                                int launcherPID)
{
    return std::to_string(port) + "\n" + sourceKind + "\n" + indexPath + "\n" + std::to_string(launcherPID) + "\n";
}

std::string NewLocalLoginKey()
{
    std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string key;
    // 32 hex digits carry 128 bits, four from each draw.
    for (int i = 0; i < 32; ++i)
        key += digits[device() % 16];
    return key;
}
