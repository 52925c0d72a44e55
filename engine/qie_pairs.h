#pragma once
// Decoding of an entry's occurrence pairs (a document number delta, then a
// position delta, each a compact integer) into positions. Internal to the
// engine.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "engine/qie.h"
#include "engine/qie_io.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qie {

// One pair of a chunk from at; 0 when it does not end before `to`.
inline size_t NextPair(const unsigned char* base, size_t at, size_t to, unsigned int& docDelta,
                       unsigned int& positionDelta)
{
    if (to - at >= 2 * CQIE::kMaxCompactLong) {
        const unsigned char* p = UncompactUnchecked(base + at, CQIE::kMaxCompactLong, docDelta);
        const unsigned char* q = p ? UncompactUnchecked(p, CQIE::kMaxCompactLong, positionDelta) : nullptr;
        return q ? static_cast<size_t>(q - (base + at)) : 0;
    }
    const unsigned char a = CQIE::BoundedUncompactLong(base + at, to - at, docDelta);
    const unsigned char b = a == 0 ? 0 : CQIE::BoundedUncompactLong(base + at + a, to - at - a, positionDelta);
    return b == 0 ? 0 : static_cast<size_t>(a) + b;
}

// The pairs from the i-th (at `at`, after `position`) up to the `to`-th;
// kArithmetic: a pair of a one-byte number and one of one or two bytes
// decoded without a branch (for lengths that mix unpredictably), else with
// branches (then well predicted); a one-byte number, then one of three
// bytes have a branch of their own in both. False when a number runs past
// the bytes or is too long.
template <bool kArithmetic, class Take>
bool DecodeEntryPairs(const unsigned char* base, size_t length, uint32_t to, Take&& take, size_t& at,
                      uint32_t& position, uint32_t& i)
{
    // While a pair of the longest numbers fits, no bound test per number.
    if (length >= 2 * CQIE::kMaxCompactLong) {
        const size_t safe = length - 2 * CQIE::kMaxCompactLong;
        for (; i < to && at <= safe; ++i) {
            const unsigned int first = base[at + 1];
            const unsigned int second = base[at + 2];
            const unsigned int twoBytes = first >> 7;
            if (kArithmetic && (base[at] | (first & second)) < 0x80) {
                position += first + twoBytes * ((((first & 0x7F) << 7) | second) - first);
                at += 2 + twoBytes;
            } else if (!kArithmetic && (base[at] | first) < 0x80) {
                position += first;
                at += 2;
            } else if (!kArithmetic && (base[at] | second) < 0x80) {
                position += ((first & 0x7F) << 7) | second;
                at += 3;
            } else if ((base[at] | base[at + 3]) < 0x80) {
                // first and second go on: a position of three bytes.
                position += ((first & 0x7F) << 14) | ((second & 0x7F) << 7) | base[at + 3];
                at += 4;
            } else {
                unsigned int docDelta = 0;
                unsigned int positionDelta = 0;
                const unsigned char* p = UncompactUnchecked(base + at, CQIE::kMaxCompactLong, docDelta);
                const unsigned char* q = p ? UncompactUnchecked(p, CQIE::kMaxCompactLong, positionDelta) : nullptr;
                if (q == nullptr)
                    return false;
                at = static_cast<size_t>(q - base);
                position += positionDelta;
            }
            take(static_cast<int32_t>(position));
        }
    }
    for (; i < to; ++i) {
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        const size_t step = NextPair(base, at, length, docDelta, positionDelta);
        if (step == 0)
            return false;
        at += step;
        position += positionDelta;
        take(static_cast<int32_t>(position));
    }
    return true;
}

// The bytes that end a number (high bit clear) among the 8 at p, one bit a
// byte, the first lowest.
inline uint64_t NumberEnds8(const unsigned char* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (((~w & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull) >> 56;
}

inline constexpr size_t kPairBlock = 64; // bytes

// By a number's first byte of two (high bit set), its high 7 bits in
// place; 0 for a byte that is a number itself.
inline constexpr auto kHighPart = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned int lead = 0x80; lead < 256; ++lead)
        table[lead] = static_cast<uint16_t>((lead & 0x7F) << 7);
    return table;
}();

// The bits set in x, counted without the processor's own count.
constexpr uint32_t PortableBitCount64(uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

#if !defined(__POPCNT__) && defined(__x86_64__) && defined(__GNUC__)
// Whether the processor counts bits itself (the build's baseline does not
// assume it), asked once at start.
inline const bool kProcessorCountsBits = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
}();
#endif

// Whether ProcessorBitCount64 may be called.
__attribute__((always_inline)) inline bool ProcessorCountsBits()
{
#if defined(__POPCNT__)
    return true;
#elif defined(__x86_64__) && defined(__GNUC__)
    return kProcessorCountsBits;
#else
    return false;
#endif
}

// The bits set in x by the processor's own count; only where
// ProcessorCountsBits().
__attribute__((always_inline)) inline uint32_t ProcessorBitCount64(uint64_t x)
{
#if defined(__POPCNT__)
    return static_cast<uint32_t>(std::popcount(x));
#elif defined(__x86_64__) && defined(__GNUC__)
    uint64_t count;
    __asm__("popcnt %1, %0" : "=r"(count) : "r"(x) : "cc");
    return static_cast<uint32_t>(count);
#else
    return PortableBitCount64(x);
#endif
}

// The bits set in x; without a call where the processor's own count is not
// assumed (the build's baseline has none): its instruction where it has one.
__attribute__((always_inline)) inline uint32_t BitCount64(uint64_t x)
{
    if (ProcessorCountsBits()) [[likely]]
        return ProcessorBitCount64(x);
    return PortableBitCount64(x);
}

// step(0) to step(3): the four 16-byte quarters of a 64-byte block, written
// out so that each quarter's shift is a constant.
template <class Step>
__attribute__((always_inline)) inline void EachQuarter(Step&& step)
{
    step(0);
    step(1);
    step(2);
    step(3);
}

// NumberEnds8 for the 64 bytes at p.
__attribute__((always_inline)) inline uint64_t NumberEnds64(const unsigned char* p)
{
#if defined(__SSE2__) || defined(_M_X64)
    uint64_t goesOn = 0;
    EachQuarter([&](int k) __attribute__((always_inline)) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        goesOn |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(bytes))) << (16 * k);
    });
    return ~goesOn;
#else
    uint64_t ends = 0;
    for (int k = 0; k < 8; ++k)
        ends |= NumberEnds8(p + 8 * k) << (8 * k);
    return ends;
#endif
}

// Of the number ends of a block (NumberEnds64), counted from its start, the
// even ones: the ends of pairs.
__attribute__((always_inline)) inline uint64_t PairEnds64(uint64_t ends)
{
    // Set from each odd end up to the next end (parity of ends so far).
    uint64_t odd = ends;
    odd ^= odd << 1;
    odd ^= odd << 2;
    odd ^= odd << 4;
    odd ^= odd << 8;
    odd ^= odd << 16;
    odd ^= odd << 32;
    return ends & ~odd;
}

// The bytes that are 0 among the 64 at p, one bit a byte, the first lowest.
__attribute__((always_inline)) inline uint64_t ZeroBytes64(const unsigned char* p)
{
#if defined(__SSE2__) || defined(_M_X64)
    uint64_t zeros = 0;
    EachQuarter([&](int k) __attribute__((always_inline)) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))))
                 << (16 * k);
    });
    return zeros;
#else
    uint64_t zeros = 0;
    for (int k = 0; k < 64; ++k)
        zeros |= static_cast<uint64_t>(p[k] == 0) << k;
    return zeros;
#endif
}

// The bytes among the 64 at p with any of mask's bits set, one bit a byte,
// the first lowest.
__attribute__((always_inline)) inline uint64_t BytesWithBits64(const unsigned char* p, unsigned char mask)
{
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i bits = _mm_set1_epi8(static_cast<char>(mask));
    uint64_t none = 0;
    EachQuarter([&](int k) __attribute__((always_inline)) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        none |= static_cast<uint64_t>(static_cast<uint32_t>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, bits), _mm_setzero_si128()))))
                << (16 * k);
    });
    return ~none;
#else
    uint64_t with = 0;
    for (int k = 0; k < 64; ++k)
        with |= static_cast<uint64_t>((p[k] & mask) != 0) << k;
    return with;
#endif
}

// The total of the first `length` (at most 64) bytes at p read as the parts
// of numbers of one or two bytes: a byte with its high bit clear as it is,
// one with it set by its low 7 bits times 128. Over pairs of a one-byte 0
// and a number of one or two bytes, the sum of those numbers.
__attribute__((always_inline)) inline uint32_t ShortNumberSum(const unsigned char* p, size_t length)
{
#if defined(__SSE2__) || defined(_M_X64)
    // The low 7 bits of 64 bytes kept, then 64 bytes dropped: from 64 - length
    // on, the first length kept.
    alignas(16) static constexpr unsigned char kKeep[128] = {
        0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
        0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
        0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
        0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
    // Every kept byte's low 7 bits summed, and apart those of the bytes with
    // the high bit set: each of these counts 128 times, not once.
    __m128i lows = _mm_setzero_si128();
    __m128i highs = _mm_setzero_si128();
    EachQuarter([&](int k) __attribute__((always_inline)) {
        const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 64 - length + 16 * k));
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i low7 = _mm_and_si128(bytes, keep);
        const __m128i first = _mm_cmplt_epi8(bytes, _mm_setzero_si128()); // high bit set
        lows = _mm_add_epi64(lows, _mm_sad_epu8(low7, _mm_setzero_si128()));
        highs = _mm_add_epi64(highs, _mm_sad_epu8(_mm_and_si128(first, low7), _mm_setzero_si128()));
    });
    const uint32_t low = static_cast<uint32_t>(_mm_cvtsi128_si32(lows) + _mm_cvtsi128_si32(_mm_srli_si128(lows, 8)));
    const uint32_t high =
        static_cast<uint32_t>(_mm_cvtsi128_si32(highs) + _mm_cvtsi128_si32(_mm_srli_si128(highs, 8)));
    return low + 127 * high;
#else
    uint32_t sum = 0;
    for (size_t k = 0; k < length; ++k)
        sum += p[k] < 0x80 ? p[k] : static_cast<uint32_t>(p[k] & 0x7F) << 7;
    return sum;
#endif
}

// Pairs of numbers of one or two bytes, 64 bytes at a time from at (a
// pair's start): the ends of numbers are found for the whole block at once;
// counted from the block's start, odd ones end a pair's first number, even
// ones the pair. Only the pairs before the first longer number are taken.
// Up to `pairs` pairs; their count. Stops early (at the pair holding the
// longer number, or when no pair ends in the block) with stuck set.
template <class Take>
uint32_t DecodeShortPairBlocks(const unsigned char* base, size_t length, uint32_t pairs, Take&& take, size_t& at,
                               uint32_t& position, bool& stuck)
{
    uint32_t i = 0;
    stuck = false;
    while (i < pairs && length - at >= kPairBlock) {
        const uint64_t ends = NumberEnds64(base + at);
        uint64_t pairEnds = PairEnds64(ends);
        if (pairEnds == 0) {
            stuck = true;
            break;
        }
        // pairEnds is not 0: the builtins need no test for it.
        const uint64_t upTo = ((uint64_t{1} << (63 - __builtin_clzll(pairEnds))) << 1) - 1;
        // No two bytes in a row go on: each number has one or two bytes.
        const uint64_t goesOn = ~ends & upTo;
        const uint64_t wrong = goesOn & (goesOn << 1);
        if (wrong != 0) {
            stuck = true;
            pairEnds &= (wrong & (0 - wrong)) - 1;
        }
        const uint32_t taken = std::min(BitCount64(pairEnds), pairs - i);
        size_t end = at;
        for (uint32_t t = 0; t < taken; ++t) {
            end = at + static_cast<size_t>(__builtin_ctzll(pairEnds));
            position += base[end] | kHighPart[base[end - 1]];
            take(static_cast<int32_t>(position));
            pairEnds &= pairEnds - 1;
        }
        i += taken;
        if (taken != 0)
            at = end + 1;
        if (stuck)
            break;
    }
    return i;
}

// Each position of an entry's pairs (length bytes at base) to take; false
// when a number runs past the bytes or is too long.
template <class Take>
bool DecodeEntryPositions(const unsigned char* base, size_t length, uint32_t pairs, Take&& take)
{
    size_t at = 0;
    uint32_t position = 0;
    uint32_t i = 0;
    // Branches serve short entries well (their patterns are learnt) and
    // long ones whose pairs are all of one length.
    if (pairs >= 64 && length == 2 * static_cast<size_t>(pairs)) {
        // Two bytes a pair: when no byte goes on, each number is one byte.
        unsigned int high = 0;
        for (size_t b = 0; b < length; ++b)
            high |= base[b];
        if (high < 0x80) {
            for (size_t b = 1; b < length; b += 2) {
                position += base[b];
                take(static_cast<int32_t>(position));
            }
            return true;
        }
    }
    if (pairs >= 64 && 4 * length < 11 * static_cast<size_t>(pairs)) { // under 2.75 bytes a pair: mixed lengths
        if constexpr (std::endian::native == std::endian::little) {
            for (;;) {
                bool stuck = false;
                i += DecodeShortPairBlocks(base, length, pairs - i, take, at, position, stuck);
                if (i == pairs || !stuck)
                    break;
                // The pair that does not fit the blocks' form, alone.
                if (!DecodeEntryPairs<true>(base, length, i + 1, take, at, position, i))
                    return false;
            }
        }
        return DecodeEntryPairs<true>(base, length, pairs, take, at, position, i);
    }
    return DecodeEntryPairs<false>(base, length, pairs, take, at, position, i);
}

// Of n ≥ 1 positions: whether each is above the one before (and the first
// above the least int32_t), and the OR and the AND of them all.
inline bool AscendingWithBits(const int32_t* p, size_t n, int32_t& anyBits, int32_t& allBits)
{
    bool ascending = p[0] != std::numeric_limits<int32_t>::min();
    anyBits = p[0];
    allBits = p[0];
    size_t j = 1;
#if defined(__SSE2__) || defined(_M_X64)
    __m128i up = _mm_set1_epi32(-1);
    __m128i any = _mm_setzero_si128();
    __m128i all = _mm_set1_epi32(-1);
    for (; j + 4 <= n; j += 4) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j - 1));
        up = _mm_and_si128(up, _mm_cmpgt_epi32(here, before));
        any = _mm_or_si128(any, here);
        all = _mm_and_si128(all, here);
    }
    int32_t anyLanes[4];
    int32_t allLanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(anyLanes), any);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(allLanes), all);
    ascending &= _mm_movemask_epi8(up) == 0xFFFF;
    anyBits |= anyLanes[0] | anyLanes[1] | anyLanes[2] | anyLanes[3];
    allBits &= allLanes[0] & allLanes[1] & allLanes[2] & allLanes[3];
#endif
    for (; j < n; ++j) {
        ascending &= p[j] > p[j - 1];
        anyBits |= p[j];
        allBits &= p[j];
    }
    return ascending;
}

// The first and last occurrence (document, word number) in a weighing field
// one chunk gave a word.
struct ChunkRun {
    size_t entryFrom = 0, entryTo = 0; // its entries
    bool any = false;
    std::pair<int32_t, int32_t> first{}, last{};
    size_t dropped = 0; // kept pairs of the documents a DocumentFilter left out
};

// The documents whose entries a scan fills (ids ascending); the others'
// entries keep no pairs (kept 0: dropped after the scan), their kept pairs
// only counted. Asked in ascending order, mostly.
struct DocumentFilter {
    const int32_t* ids = nullptr;
    size_t count = 0;
    size_t at = 0;
    bool everyFieldWeighs = false; // then a left-out document's pairs are only counted and summed
    bool Wants(int32_t doc)
    {
        if (at > 0 && ids[at - 1] >= doc) // back (another chunk): from the start
            at = static_cast<size_t>(std::lower_bound(ids, ids + count, doc) - ids);
        while (at < count && ids[at] < doc)
            ++at;
        return at < count && ids[at] == doc;
    }
};

// Where the scan of a chunk read in parts stands between two parts: the
// document and position of the pair before (none before the first).
struct ChunkScanState {
    int32_t doc = 0;
    int32_t position = 0;
    bool first = true;
    bool dropping = false; // the document at hand is one a filter leaves out
};

// Where every field weighs: a position is kept whatever its field.
struct WeighsAll {
    bool operator()(int32_t) const { return true; }
};

// ScanChunkPart's pairs from at (a pair's start, the entry at hand that of
// doc, the pair before at position) 64 bytes at a time, documents and all,
// while a block's pairs are of numbers of one or two bytes, a document's
// delta of one: a document's pairs counted and their positions summed at
// once where no delta after its first is 0 or changes the field, else read
// one by one. Stops before the first pair it does not take; makes no skip
// points. run has its first occurrence already. With WeighsAll, every pair
// is kept: positions are summed only where needed (a pair read one by
// one, where the blocks stop, or before a document could leave the
// int32_t range), their field being the one of the last summed.
template <class Weighs>
__attribute__((always_inline)) inline void ScanDocumentBlocks(const unsigned char* base, size_t& at, size_t to,
                                                              size_t origin, int fieldBits, Weighs&& weighs,
                                                              CQIE::DocumentPostings& postings, ChunkRun& run,
                                                              CQIE::DocumentPostings::Entry*& entry, int32_t& doc,
                                                              int32_t& position)
{
    constexpr int32_t kNoField = CQIE::DocumentPostings::kNoField;
    // A block adds at most 64 times 127 to the document number.
    constexpr int32_t kLastDocument = std::numeric_limits<int32_t>::max() - 64 * 127;
    constexpr bool kAll = std::is_same_v<std::decay_t<Weighs>, WeighsAll>;
    // The most a delta of one or two bytes adds to a position.
    constexpr int64_t kMostDelta = (0x7F << 7) | 0x7F;
    constexpr int64_t kLastPosition = std::numeric_limits<int32_t>::max();
    const int32_t fieldMask = (int32_t{1} << fieldBits) - 1;
    // With kAll, the position at hand: positionBase plus the deltas of the
    // pairs in [sumFrom, at) (pairsSince of them, none changing the field),
    // all of the document at hand.
    int64_t positionBase = position;
    size_t sumFrom = at;
    int64_t pairsSince = 0;
    const size_t entered = at;
    const auto positionAt = [&] {
        int64_t sum = positionBase;
        for (size_t s = sumFrom; s < at; s += kPairBlock) {
            const size_t n = std::min(kPairBlock, at - s);
            if (to - s >= kPairBlock) {
                sum += ShortNumberSum(base + s, n);
                continue;
            }
            for (size_t b = s; b < s + n; ++b)
                sum += base[b] < 0x80 ? base[b] : static_cast<uint32_t>(base[b] & 0x7F) << 7;
        }
        return sum;
    };
    // The pairs of the entry at hand whose ends are the bits of ends in the
    // block at blockAt, after a pair at previous (0 for its first), one by
    // one; the last one's position.
    const auto onePerPair = [&](size_t blockAt, uint64_t ends, int32_t previous) {
        for (; ends != 0; ends &= ends - 1) {
            const size_t end = blockAt + static_cast<size_t>(__builtin_ctzll(ends));
            const unsigned int delta = base[end] | kHighPart[base[end - 1]];
            const int32_t newPosition = static_cast<int32_t>(static_cast<uint32_t>(previous) + delta);
            ++entry->pairs;
            if (weighs(newPosition)) {
                const int32_t f = newPosition & fieldMask;
                const bool alone = entry->kept == 0 || (entry->field == f && newPosition != previous);
                entry->field = alone ? f : kNoField;
                ++entry->kept;
                run.last = {doc, newPosition >> fieldBits};
            }
            previous = newPosition;
        }
        return previous;
    };
    while (to - at >= kPairBlock && doc <= kLastDocument) {
        if constexpr (kAll) {
            if (positionBase + (pairsSince + 64) * kMostDelta > kLastPosition) {
                positionBase = positionAt();
                sumFrom = at;
                pairsSince = 0;
                if (positionBase + 64 * kMostDelta > kLastPosition)
                    break;
            }
        }
        const uint64_t ends = NumberEnds64(base + at);
        uint64_t pairEnds = PairEnds64(ends);
        if (pairEnds == 0)
            break;
        const uint64_t upTo = ((uint64_t{1} << (63 - __builtin_clzll(pairEnds))) << 1) - 1;
        const uint64_t goesOn = ~ends & upTo;
        const uint64_t starts = ((pairEnds << 1) | 1) & upTo;
        const uint64_t zeros = ZeroBytes64(base + at);
        // A document's start: a pair's first byte not 0; of one byte only.
        uint64_t documents = starts & ~zeros;
        // A number of three bytes or more, a document's delta of two.
        const uint64_t stop = (goesOn & (goesOn << 1)) | (documents & goesOn);
        if (stop != 0)
            pairEnds &= (stop & (0 - stop)) - 1;
        if (pairEnds == 0)
            break;
        const size_t lastEnd = static_cast<size_t>(63 - __builtin_clzll(pairEnds));
        documents &= (uint64_t{1} << lastEnd) - 1;
        // Pair ends whose delta changes the field or is 0 (see ScanChunkPart).
        const uint64_t lowZero = ~BytesWithBits64(base + at, 0x7F);
        const uint64_t oneByOne = (BytesWithBits64(base + at, static_cast<unsigned char>(fieldMask)) |
                               (zeros & (lowZero << 1))) &
                              pairEnds;
        // The entry at hand's pairs, before the first document's start.
        uint32_t summed = 0; // ShortNumberSum up to the document at hand
        // The pairs before the first document's start (all when none).
        const uint64_t beforeDocuments = documents != 0 ? (documents & (0 - documents)) - 1 : ~uint64_t{0};
        const size_t firstDocument = documents != 0 ? static_cast<size_t>(__builtin_ctzll(documents)) : lastEnd + 1;
        if (firstDocument > 0) {
            const uint64_t own = pairEnds & beforeDocuments;
            if constexpr (!kAll) {
                summed = ShortNumberSum(base + at, firstDocument);
                if (int64_t{position} + summed > std::numeric_limits<int32_t>::max())
                    return;
            }
            if ((own & oneByOne) != 0) {
                if constexpr (kAll)
                    position = static_cast<int32_t>(positionAt());
                position = onePerPair(at, own, position);
                if constexpr (kAll) {
                    positionBase = position;
                    sumFrom = at + firstDocument;
                    pairsSince = 0;
                }
            } else {
                const uint32_t count = BitCount64(own);
                if constexpr (kAll) {
                    const int32_t f = static_cast<int32_t>(positionBase) & fieldMask;
                    entry->field = entry->kept == 0 || entry->field == f ? f : kNoField;
                    entry->kept += count;
                    pairsSince += count;
                } else if (weighs(position)) {
                    const int32_t f = position & fieldMask;
                    entry->field = entry->kept == 0 || entry->field == f ? f : kNoField;
                    entry->kept += count;
                    run.last = {doc, static_cast<int32_t>(static_cast<uint32_t>(position) + summed) >> fieldBits};
                }
                entry->pairs += count;
                if constexpr (!kAll)
                    position = static_cast<int32_t>(static_cast<uint32_t>(position) + summed);
            }
        }
        // Each document that starts in the block.
        while (documents != 0) {
            const size_t start = static_cast<size_t>(__builtin_ctzll(documents));
            // Its pairs: from its start to the next document's.
            const uint64_t from = documents & (0 - documents);
            documents ^= from;
            const uint64_t below = documents != 0 ? (documents & (0 - documents)) - 1 : ~uint64_t{0};
            const size_t next = documents != 0 ? static_cast<size_t>(__builtin_ctzll(documents)) : lastEnd + 1;
            const uint64_t own = pairEnds & below & ~(from - 1);
            const unsigned int docDelta = base[at + start];
            const uint32_t upToNext = kAll ? 0 : ShortNumberSum(base + at, next);
            if (postings.entries.size() >= postings.entriesPrefaulted) [[unlikely]]
                CQIE::PrefaultEntries(postings);
            entry = &postings.entries.emplace_back();
            doc = static_cast<int32_t>(static_cast<uint32_t>(doc) + docDelta);
            entry->docID = doc;
            entry->offset = origin + at + start;
            entry->skips = static_cast<uint32_t>(postings.skips.size());
            entry->field = kNoField;
            // Its first pair's position, the others' deltas.
            const uint64_t later = own & (own - 1);
            if ((later & oneByOne) != 0) {
                position = onePerPair(at, own, 0);
                if constexpr (kAll) {
                    positionBase = position;
                    sumFrom = at + next;
                    pairsSince = 0;
                }
            } else {
                const size_t firstEnd = at + static_cast<size_t>(__builtin_ctzll(own));
                const int32_t firstPosition = static_cast<int32_t>(base[firstEnd] | kHighPart[base[firstEnd - 1]]);
                entry->pairs = BitCount64(own);
                if constexpr (kAll) {
                    positionBase = firstPosition;
                    sumFrom = firstEnd + 1;
                    pairsSince = entry->pairs - 1;
                    entry->field = firstPosition & fieldMask;
                    entry->kept = entry->pairs;
                } else {
                    position = static_cast<int32_t>(upToNext - summed - docDelta);
                    if (weighs(firstPosition)) {
                        entry->field = firstPosition & fieldMask;
                        entry->kept = entry->pairs;
                        run.last = {doc, position >> fieldBits};
                    }
                }
            }
            summed = upToNext;
        }
        at += lastEnd + 1;
        if (stop != 0)
            break;
    }
    if constexpr (kAll) {
        if (at != entered) {
            position = static_cast<int32_t>(positionAt());
            run.last = {doc, position >> fieldBits};
        }
    }
}

// Pairs of documents a filter leaves out (every field weighing) from at (a
// pair's start, of doc, after a pair at position), 64 bytes at a time across
// documents while numbers have up to three bytes and document deltas up to
// two: counted into run.dropped, up to the first document at or past wanted.
// Stops before the first pair it does not take. run has its first occurrence.
__attribute__((always_inline)) inline void DropDocumentBlocks(const unsigned char* base, size_t& at, size_t to,
                                                              int fieldBits, int32_t wanted, ChunkRun& run,
                                                              int32_t& doc, int32_t& position)
{
    // A block adds less than 64 times 2^14 to the document number.
    constexpr int32_t kLastDocument = std::numeric_limits<int32_t>::max() - (64 << 14);
    while (to - at >= kPairBlock && doc <= kLastDocument) {
        const uint64_t ends = NumberEnds64(base + at);
        uint64_t pairEnds = PairEnds64(ends);
        if (pairEnds == 0)
            return;
        const uint64_t upTo = ((uint64_t{1} << (63 - __builtin_clzll(pairEnds))) << 1) - 1;
        const uint64_t goesOn = ~ends & upTo;
        const uint64_t starts = ((pairEnds << 1) | 1) & upTo;
        uint64_t documents = starts & ~ZeroBytes64(base + at);
        // A byte going on after one that goes on: the second of a number of three bytes or more.
        const uint64_t second = goesOn & (goesOn << 1);
        // A number of four bytes or more, a document's delta of three.
        const uint64_t stop = (second & (goesOn << 2)) | (documents & (second >> 1));
        if (stop != 0)
            pairEnds &= (stop & (0 - stop)) - 1;
        if (pairEnds == 0)
            return;
        // The documents that start in the pairs taken, until a wanted one;
        // a delta's value by its one or two bytes.
        const auto delta = [&](size_t b) __attribute__((always_inline)) {
            const unsigned int lead = base[at + b];
            return lead < 0x80 ? lead : ((lead & 0x7F) << 7) | base[at + b + 1];
        };
        documents &= (uint64_t{1} << (63 - __builtin_clzll(pairEnds))) - 1;
        int32_t lastDoc = doc;
        size_t lastStart = kPairBlock; // none
        bool reached = false;
        for (; documents != 0; documents &= documents - 1) {
            const size_t start = static_cast<size_t>(__builtin_ctzll(documents));
            const unsigned int step = delta(start);
            const int32_t next = lastDoc + static_cast<int32_t>(step);
            // (A 0 written in two bytes goes on with the document: read alone.)
            if (next >= wanted || step == 0) {
                pairEnds &= (uint64_t{1} << start) - 1;
                reached = true;
                break;
            }
            lastDoc = next;
            lastStart = start;
        }
        if (pairEnds == 0)
            return;
        const size_t lastEnd = static_cast<size_t>(63 - __builtin_clzll(pairEnds));
        // The numbers' sum up to byte n: ShortNumberSum counts the first byte
        // of a number of three 128 times, not 16384.
        const uint64_t threeFirst = (second >> 1) & ((uint64_t{1} << lastEnd) - 1);
        const auto sumTo = [&](size_t n) __attribute__((always_inline)) {
            uint32_t sum = ShortNumberSum(base + at, n);
            const uint64_t below = n < 64 ? (uint64_t{1} << n) - 1 : ~uint64_t{0};
            for (uint64_t left = threeFirst & below; left != 0; left &= left - 1)
                sum += (base[at + static_cast<size_t>(__builtin_ctzll(left))] & 0x7Fu) * ((1u << 14) - (1u << 7));
            return sum;
        };
        const uint32_t sum = sumTo(lastEnd + 1);
        // Past the int32_t range a pair went back: read one by one.
        if (int64_t{position} + sum > std::numeric_limits<int32_t>::max())
            return;
        // The last document's positions from its start (its delta counted in the sums).
        position = lastStart == kPairBlock ? static_cast<int32_t>(static_cast<uint32_t>(position) + sum)
                                           : static_cast<int32_t>(sum - sumTo(lastStart) - delta(lastStart));
        doc = lastDoc;
        run.dropped += BitCount64(pairEnds);
        run.last = {doc, position >> fieldBits};
        at += lastEnd + 1;
        if (stop != 0 || reached)
            return;
    }
}

// Scans the chunk's pairs in base[resume, to) into document entries without
// keeping their positions, on from state; false when its pairs are not in
// order. base[0] is byte origin of the chunk: entries and skip points count
// from the chunk's start. With last the part ends the chunk (a pair cut
// short there throws std::length_error); else the scan stops before the
// first pair that may run past `to`, resume set to it, so that the next
// part starts there. Pairs of the document of the entry at hand (a one-byte 0
// first) with positions of one to three bytes are read in a loop of their
// own, the entry held in locals; any other pair as the first of a
// document. weighs(position) tells whether a position's field (its low
// fieldBits bits) weighs. run's entryFrom and entryTo are the caller's.
// Without kSkips no skip points are made (for a word whose positions are
// never looked up: entries' skips then stay 0). With a filter, documents it
// does not want get no pairs and no skip points, those in a row one entry
// (where the next entry starts, as without a filter); their kept pairs add
// to run.dropped (run's first and last count them as before);
// kFilter: a filter may be given (else none is looked at).
template <bool kSkips = true, bool kFilter = false, class Weighs>
__attribute__((always_inline)) inline bool ScanChunkPart(const unsigned char* base, size_t& resume, size_t to,
                                                         bool last, size_t origin, int fieldBits, Weighs&& weighs,
                                                         CQIE::DocumentPostings& postings, ChunkRun& run,
                                                         ChunkScanState& state, DocumentFilter* filter = nullptr)
{
    using Entry = CQIE::DocumentPostings::Entry;
    using Skip = CQIE::DocumentPostings::Skip;
    constexpr uint32_t kSkipPairs = CQIE::DocumentPostings::kSkipPairs;
    constexpr int32_t kNoField = CQIE::DocumentPostings::kNoField;
    const int32_t fieldMask = (int32_t{1} << fieldBits) - 1;
    int32_t doc = state.doc;
    int32_t position = state.position;
    bool first = state.first;
    bool dropping = kFilter && state.dropping;
    // The entry at hand is the last one made.
    Entry* entry = first ? nullptr : &postings.entries.back();
    // In a local: writes through the entries cannot change it.
    size_t at = resume;
    const size_t from = at;
    // Up to there a pair of the longest numbers fits: no bound test.
    const size_t safe = to - from >= 2 * CQIE::kMaxCompactLong ? to - 2 * CQIE::kMaxCompactLong : from;
    // A part that does not end the chunk stops where a pair might not fit.
    const size_t until = last ? to : safe;
    const auto save = [&] {
        resume = at;
        state.doc = doc;
        state.position = position;
        state.first = first;
        if constexpr (kFilter)
            state.dropping = dropping;
    };
    const auto keep = [&](int32_t newDoc, int32_t newPosition) __attribute__((always_inline)) {
        const std::pair<int32_t, int32_t> key{newDoc, newPosition >> fieldBits};
        if (!run.any)
            run.first = key;
        run.last = key;
        run.any = true;
    };
    // A pair the loop below leaves (a longer number) is read as any other.
    bool plain = false;
    // Whether the blocks across documents below were just tried at `at`.
    bool tried = false;
    while (at < until) {
        if constexpr (!kSkips && !kFilter && std::endian::native == std::endian::little) {
            // Without skip points and filter, 64 bytes at a time across
            // documents while every number has one or two bytes (see
            // ScanDocumentBlocks). Once the run has its first occurrence.
            if (!tried && !plain && entry != nullptr && run.any && fieldBits <= 7) {
                tried = true;
                ScanDocumentBlocks(base, at, to, origin, fieldBits, weighs, postings, run, entry, doc, position);
                continue;
            }
            tried = false;
        }
        if (!plain && !dropping && entry != nullptr && at < safe && base[at] == 0) {
            uint32_t pairs = entry->pairs;
            uint32_t kept = entry->kept;
            int32_t field = entry->field;
            bool keptAny = false;
            int32_t lastKept = 0;
            bool inOrder = true;
            // One pair of the document from start, its position delta
            // given; false when it goes back.
            const auto take = [&](size_t start, unsigned int delta) __attribute__((always_inline)) {
                const int32_t newPosition = static_cast<int32_t>(static_cast<uint32_t>(position) + delta);
                if (newPosition < position)
                    return false;
                if (kSkips && pairs % kSkipPairs == 0)
                    postings.skips.push_back(
                        Skip{position, pairs, static_cast<uint32_t>(origin + start - entry->offset)});
                ++pairs;
                if (weighs(newPosition)) {
                    const int32_t f = newPosition & fieldMask;
                    const bool alone = kept == 0 || (field == f && newPosition != position);
                    field = alone ? f : kNoField;
                    ++kept;
                    if (!keptAny && !run.any)
                        keep(doc, newPosition);
                    keptAny = true;
                    lastKept = newPosition;
                }
                position = newPosition;
                return true;
            };
            if constexpr (std::endian::native == std::endian::little) {
                // 64 bytes at a time while their pairs are of the document
                // and of numbers of one or two bytes: the ends of numbers are
                // found for the block at once (see DecodeShortPairBlocks).
                // Once the run has its first occurrence; the entry in
                // registers, a kept pair's changes made without a branch.
                uint32_t p = pairs;
                uint32_t k = kept;
                int32_t fld = field;
                int32_t pos = position;
                int32_t last = lastKept;
                // Skip points count from the entry's first pair (offsets in
                // the chunk, kept modulo the size_t range).
                const size_t offset = entry->offset - origin;
                // A pair of a one-byte 0 and a number of one or two bytes: its
                // length; else 0.
                const auto pairLength = [&](size_t b) -> size_t {
                    return base[b + 1] < 0x80 ? 2 : base[b + 2] < 0x80 ? 3 : 0;
                };
                const size_t oneLength = pairLength(at);
                const size_t next = at + oneLength;
                // at < safe: the ten bytes from at are there.
                const size_t twoLength = oneLength != 0 && base[next] == 0 ? pairLength(next) : 0;
                // A document whose pairs end within the next two (most of a
                // common word's documents hold few) is read by the loop
                // below: a block costs more than a pair or two.
                const bool fewPairs =
                    oneLength != 0 && (base[next] != 0 || (twoLength != 0 && base[next + twoLength] != 0));
                while (!fewPairs && run.any && to - at >= kPairBlock && base[at] == 0) {
                    const uint64_t ends = NumberEnds64(base + at);
                    uint64_t pairEnds = PairEnds64(ends);
                    if (pairEnds == 0)
                        break;
                    const uint64_t upTo = ((uint64_t{1} << (63 - __builtin_clzll(pairEnds))) << 1) - 1;
                    // A number of three bytes or more, or a pair that does
                    // not start with a one-byte 0: the pairs before it only.
                    const uint64_t goesOn = ~ends & upTo;
                    const uint64_t starts = ((pairEnds << 1) | 1) & upTo;
                    const uint64_t zeros = ZeroBytes64(base + at);
                    const uint64_t stop = (goesOn & (goesOn << 1)) | (starts & ~zeros);
                    if (stop != 0)
                        pairEnds &= (stop & (0 - stop)) - 1;
                    // First the positions, their order and the skip points;
                    // then what the kept pairs change. When no delta is 0 or
                    // changes the field, every pair lies in the field of the
                    // position before the block, each at a position of its
                    // own: the pairs change it as one.
                    const int32_t before = pos;
                    const uint32_t pairsBefore = p;
                    const uint64_t taken = pairEnds;
                    unsigned int fieldBitsSeen = 0;
                    bool repeat = false;
                    size_t start = at;
                    // The deltas summed at once, where no sum can pass the
                    // int32_t range and the field bits lie in a delta's last byte.
                    const bool summable = fieldBits <= 7 && pairEnds != 0;
                    const size_t lastEnd = summable ? at + static_cast<size_t>(63 - __builtin_clzll(pairEnds)) : at;
                    const uint32_t sum = summable ? ShortNumberSum(base + at, lastEnd + 1 - at) : 0;
                    if (summable && int64_t{pos} + sum <= std::numeric_limits<int32_t>::max()) {
                        const uint32_t count = BitCount64(pairEnds);
                        // The pairs that start skip points, each after the pairs before it.
                        for (uint32_t q = (kSkipPairs - p % kSkipPairs) % kSkipPairs; kSkips && q < count;
                             q += kSkipPairs) {
                            size_t pairStart = at;
                            if (q > 0) {
                                uint64_t ends = pairEnds;
                                for (uint32_t j = 1; j < q; ++j)
                                    ends &= ends - 1;
                                pairStart = at + static_cast<size_t>(__builtin_ctzll(ends)) + 1;
                            }
                            const int32_t skipPosition = static_cast<int32_t>(
                                static_cast<uint32_t>(pos) + ShortNumberSum(base + at, pairStart - at));
                            postings.skips.push_back(
                                Skip{skipPosition, p + q, static_cast<uint32_t>(pairStart - offset)});
                        }
                        if ((BytesWithBits64(base + at, static_cast<unsigned char>(fieldMask)) & pairEnds) != 0) {
                            // The pairs are read one by one below: no need to
                            // know whether a delta is 0.
                            fieldBitsSeen = static_cast<unsigned int>(fieldMask);
                        } else if ((pairEnds & zeros) != 0) {
                            // A delta's low 7 bits are its last byte; a delta is 0
                            // when that byte is and the one before (the document's
                            // 0, or the delta's first byte) holds 0 in its low
                            // bits. No last byte 0, no delta 0.
                            const uint64_t lowZero = ~BytesWithBits64(base + at, 0x7F);
                            repeat = (pairEnds & zeros & (lowZero << 1)) != 0;
                        }
                        p += count;
                        pos = static_cast<int32_t>(static_cast<uint32_t>(pos) + sum);
                        start = lastEnd + 1;
                        pairEnds = 0;
                    }
                    for (; pairEnds != 0; pairEnds &= pairEnds - 1) {
                        const size_t end = at + static_cast<size_t>(__builtin_ctzll(pairEnds));
                        const unsigned int delta = base[end] | kHighPart[base[end - 1]];
                        const int32_t newPosition = static_cast<int32_t>(static_cast<uint32_t>(pos) + delta);
                        if (newPosition < pos) {
                            inOrder = false;
                            break;
                        }
                        if (kSkips && p % kSkipPairs == 0) [[unlikely]]
                            postings.skips.push_back(Skip{pos, p, static_cast<uint32_t>(start - offset)});
                        ++p;
                        fieldBitsSeen |= delta;
                        repeat |= delta == 0;
                        pos = newPosition;
                        start = end + 1;
                    }
                    if (!inOrder)
                        break;
                    if ((fieldBitsSeen & static_cast<unsigned int>(fieldMask)) == 0 && !repeat) {
                        if (weighs(before)) {
                            const int32_t f = before & fieldMask;
                            fld = k == 0 || fld == f ? f : kNoField;
                            k += p - pairsBefore;
                            last = pos;
                        }
                    } else {
                        int32_t previous = before;
                        for (uint64_t left = taken; left != 0; left &= left - 1) {
                            const size_t end = at + static_cast<size_t>(__builtin_ctzll(left));
                            const unsigned int delta = base[end] | kHighPart[base[end - 1]];
                            const int32_t newPosition = static_cast<int32_t>(static_cast<uint32_t>(previous) + delta);
                            const bool weighed = weighs(newPosition);
                            const int32_t f = newPosition & fieldMask;
                            const int32_t alone = k == 0 || (fld == f && newPosition != previous) ? f : kNoField;
                            fld = weighed ? alone : fld;
                            last = weighed ? newPosition : last;
                            k += weighed;
                            previous = newPosition;
                        }
                    }
                    at = start;
                    if (stop != 0)
                        break;
                }
                keptAny = keptAny || k != kept;
                pairs = p;
                kept = k;
                field = fld;
                position = pos;
                lastKept = last;
                if (!inOrder) {
                    entry->pairs = pairs;
                    entry->kept = kept;
                    entry->field = field;
                    return false;
                }
            }
            while (inOrder && at < safe && base[at] == 0) {
                const unsigned int high = base[at + 1];
                const unsigned int low = base[at + 2];
                unsigned int delta;
                size_t length;
                if ((high & low) < 0x80) {
                    // One byte, or two: without a branch.
                    const unsigned int twoBytes = high >> 7;
                    delta = high + twoBytes * ((((high & 0x7F) << 7) | low) - high);
                    length = 2 + twoBytes;
                } else if (base[at + 3] < 0x80) {
                    delta = ((high & 0x7F) << 14) | ((low & 0x7F) << 7) | base[at + 3];
                    length = 4;
                } else {
                    break;
                }
                inOrder = take(at, delta);
                at += length;
            }
            entry->pairs = pairs;
            entry->kept = kept;
            entry->field = field;
            if (keptAny)
                keep(doc, lastKept);
            if (!inOrder)
                return false;
            plain = at < safe && base[at] == 0;
            continue;
        }
        plain = false;
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        size_t length;
        if (at < safe && (base[at] | (base[at + 1] & base[at + 2])) < 0x80) {
            // The usual first pair of a document: a one-byte document delta,
            // a position of one or two bytes (without a branch).
            const unsigned int high = base[at + 1];
            const unsigned int twoBytes = high >> 7;
            docDelta = base[at];
            positionDelta = high + twoBytes * ((((high & 0x7F) << 7) | base[at + 2]) - high);
            length = 2 + twoBytes;
        } else {
            length = NextPair(base, at, to, docDelta, positionDelta);
            if (length == 0)
                throw std::length_error("occurrence pair cut short");
        }
        const int32_t newDoc = static_cast<int32_t>(static_cast<uint32_t>(doc) + docDelta);
        const bool sameDoc = !first && newDoc == doc;
        const int32_t newPosition =
            sameDoc ? static_cast<int32_t>(static_cast<uint32_t>(position) + positionDelta)
                    : static_cast<int32_t>(positionDelta);
        if (!first && !(newDoc > doc || (sameDoc && newPosition >= position)))
            return false;
        if (!sameDoc) {
            const bool drop = kFilter && filter != nullptr && !filter->Wants(newDoc);
            // Documents left out one after another share the first one's
            // entry: where it starts ends the entry before.
            if (!(drop && dropping && entry != nullptr)) {
                if (postings.entries.size() >= postings.entriesPrefaulted) [[unlikely]]
                    CQIE::PrefaultEntries(postings);
                // Made in place (the call passes no entry to copy), then filled.
                entry = &postings.entries.emplace_back();
                entry->docID = newDoc;
                entry->offset = origin + at;
                entry->skips = static_cast<uint32_t>(postings.skips.size());
                entry->field = kNoField;
            }
            dropping = drop;
        } else if (kSkips && !dropping && entry->pairs % kSkipPairs == 0) {
            postings.skips.push_back(
                Skip{position, entry->pairs, static_cast<uint32_t>(origin + at - entry->offset)});
        }
        if (kFilter && dropping) {
            // A document left out: its pairs only counted, the ones that
            // follow (a one-byte 0, a position of one to three bytes) in a
            // loop of their own, until one goes back.
            bool keptAny = false;
            int32_t lastKept = 0;
            if (weighs(newPosition)) {
                ++run.dropped;
                keep(newDoc, newPosition);
            }
            doc = newDoc;
            position = newPosition;
            first = false;
            at += length;
            if (filter->everyFieldWeighs) {
                // Every pair kept (the first made the run's first): their
                // count and the last position; past the int32_t range, a
                // pair went back. The first few one by one; while the
                // document goes on, 64 bytes at a time as above. First
                // the documents left out after it, across them.
                if constexpr (std::endian::native == std::endian::little) {
                    const int32_t wanted = filter->at < filter->count ? filter->ids[filter->at]
                                                                      : std::numeric_limits<int32_t>::max();
                    // (Not when the next pair starts the wanted document.)
                    if (at >= to || base[at] == 0 || doc + static_cast<int32_t>(base[at] & 0x7F) < wanted)
                        DropDocumentBlocks(base, at, to, fieldBits, wanted, run, doc, position);
                }
                int64_t sum = position;
                size_t counted = 0;
                size_t single = 8;
                while (at < safe && base[at] == 0) {
                    if constexpr (std::endian::native == std::endian::little) {
                        if (single == 0 && to - at >= kPairBlock) {
                            const uint64_t ends = NumberEnds64(base + at);
                            uint64_t pairEnds = PairEnds64(ends);
                            uint64_t stop = 0;
                            if (pairEnds != 0) {
                                const uint64_t upTo = ((uint64_t{1} << (63 - __builtin_clzll(pairEnds))) << 1) - 1;
                                const uint64_t goesOn = ~ends & upTo;
                                const uint64_t starts = ((pairEnds << 1) | 1) & upTo;
                                stop = (goesOn & (goesOn << 1)) | (starts & ~ZeroBytes64(base + at));
                                if (stop != 0)
                                    pairEnds &= (stop & (0 - stop)) - 1;
                            }
                            if (pairEnds != 0) {
                                const size_t lastEnd = at + static_cast<size_t>(63 - __builtin_clzll(pairEnds));
                                sum += ShortNumberSum(base + at, lastEnd + 1 - at);
                                counted += BitCount64(pairEnds);
                                at = lastEnd + 1;
                            }
                            // The pair the block stopped at, if any, one by one.
                            single = stop != 0 || pairEnds == 0 ? 1 : 0;
                            continue;
                        }
                    }
                    const unsigned int high = base[at + 1];
                    const unsigned int low = base[at + 2];
                    if ((high & low) < 0x80) {
                        const unsigned int twoBytes = high >> 7;
                        sum += high + twoBytes * ((((high & 0x7F) << 7) | low) - high);
                        at += 2 + twoBytes;
                    } else if (base[at + 3] < 0x80) {
                        sum += ((high & 0x7F) << 14) | ((low & 0x7F) << 7) | base[at + 3];
                        at += 4;
                    } else {
                        break;
                    }
                    ++counted;
                    single -= single != 0;
                }
                if (sum > std::numeric_limits<int32_t>::max())
                    return false;
                run.dropped += counted;
                keptAny = counted != 0;
                lastKept = static_cast<int32_t>(sum);
                position = static_cast<int32_t>(sum);
            }
            while (at < safe && base[at] == 0) {
                const unsigned int high = base[at + 1];
                const unsigned int low = base[at + 2];
                unsigned int delta;
                size_t step;
                if ((high & low) < 0x80) {
                    const unsigned int twoBytes = high >> 7;
                    delta = high + twoBytes * ((((high & 0x7F) << 7) | low) - high);
                    step = 2 + twoBytes;
                } else if (base[at + 3] < 0x80) {
                    delta = ((high & 0x7F) << 14) | ((low & 0x7F) << 7) | base[at + 3];
                    step = 4;
                } else {
                    break;
                }
                const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(position) + delta);
                if (next < position)
                    return false;
                if (weighs(next)) {
                    ++run.dropped;
                    if (!run.any)
                        keep(doc, next);
                    keptAny = true;
                    lastKept = next;
                }
                position = next;
                at += step;
            }
            if (keptAny)
                keep(doc, lastKept);
            continue;
        }
        ++entry->pairs;
        if (weighs(newPosition)) {
            const int32_t field = newPosition & fieldMask;
            const bool alone = entry->kept == 0 || (entry->field == field && newPosition != position);
            entry->field = alone ? field : kNoField;
            ++entry->kept;
            keep(newDoc, newPosition);
        }
        doc = newDoc;
        position = newPosition;
        first = false;
        at += length;
    }
    save();
    return true;
}

// ScanChunk's scan of one kind, a function of its own (each compiled as
// if alone).
template <bool kSkips, bool kFilter, class Weighs>
__attribute__((noinline)) bool ScanWholeChunk(const unsigned char* base, size_t from, size_t to, int fieldBits,
                                              Weighs&& weighs, CQIE::DocumentPostings& postings, ChunkRun& run,
                                              DocumentFilter* filter)
{
    run.entryFrom = postings.entries.size();
    ChunkScanState state;
    size_t at = from;
    if (!ScanChunkPart<kSkips, kFilter>(base, at, to, true, 0, fieldBits, weighs, postings, run, state, filter))
        return false;
    run.entryTo = postings.entries.size();
    return true;
}

// Scans one chunk of pairs (base[from, to)) into document entries as
// ScanChunkPart does, the chunk whole; entries and skip points count from
// base[0]. Without skips no skip points are made (positions never looked
// up by place).
template <class Weighs>
bool ScanChunk(const unsigned char* base, size_t from, size_t to, int fieldBits, Weighs&& weighs,
               CQIE::DocumentPostings& postings, ChunkRun& run, DocumentFilter* filter = nullptr, bool skips = true)
{
    if (filter != nullptr)
        return skips ? ScanWholeChunk<true, true>(base, from, to, fieldBits, weighs, postings, run, filter)
                     : ScanWholeChunk<false, true>(base, from, to, fieldBits, weighs, postings, run, filter);
    return skips ? ScanWholeChunk<true, false>(base, from, to, fieldBits, weighs, postings, run, nullptr)
                 : ScanWholeChunk<false, false>(base, from, to, fieldBits, weighs, postings, run, nullptr);
}

} // namespace qie
