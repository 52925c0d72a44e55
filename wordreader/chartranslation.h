#pragma once
// Character translation: a stored character code of a Word document to a
// code point to output, a control code the text decoder acts on, or 0 (drop).
//
// 8-bit text is read in the document's own code page (Mac Roman for old Mac
// documents, the DOS header's code page, else Windows-1252): codes 0x80 to
// 0x9F always, 0xA0 to 0xFF only before Word 97 (Word 97 8-bit pieces keep
// them as Latin-1). Symbol-font codes 0xF020 to 0xF0FF become their Unicode
// characters. Control codes kept: 1 picture, 7 cell or row mark, 9 tab,
// 11 line break, 12 page or section break, 13 paragraph end, 14 column
// break; 2 (a note reference) becomes kFootnoteMark, kEndnoteMark or
// kUnknownNoteMark; 30 (non-breaking hyphen) "-".

// For 8-bit outputs a code above 126 becomes the mapping table's byte for
// it when the table has one; otherwise a code above 255 becomes an ASCII
// stand-in ("E" for the euro sign, quotes and dashes to ASCII, bullets the
// output's bullet byte), is dropped, or becomes "?".

#include <cstdint>

class CharacterMapping;

inline constexpr uint32_t kFootnoteMark = 0x10000;
inline constexpr uint32_t kEndnoteMark = 0x10001;
inline constexpr uint32_t kUnknownNoteMark = 0x10002;

enum class NoteKind { footnote, endnote, unknown };

struct TranslationContext {
    int version = 8;
    int codePage = 1252;  // of 8-bit text
    bool utf8Output = true;
    // 8-bit outputs only: the mapping table (may be null) and the bullet byte.
    const CharacterMapping* mapping = nullptr;
    uint8_t bullet = '.';
    NoteKind (*noteKind)(const void* notes, uint64_t fileOffset) = nullptr;
    const void* notes = nullptr;
};

// utf16: the code was read from a UTF-16 piece.
uint32_t TranslateCharacter(uint32_t code, uint64_t fileOffset, bool utf16, const TranslationContext& context);

// The Symbol-font character of a code 0xF020 to 0xF0FF.
char16_t SymbolCharacter(uint16_t code);

// The Windows code page of a language identifier's script (1250 to 1257),
// or 0 for Western and unknown languages.
int CodePageOfLanguage(uint16_t languageId);

// Latin-1 capitals for small letters (ASCII and 224-254 but 247).
uint32_t ToUpper(uint32_t code);
