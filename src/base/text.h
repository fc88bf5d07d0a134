// Text helpers shared by every module: the comparison form `fold`, newline
// normalisation, character classes and UTF-8 decoding, and the ASCII rules
// of protocol text (letter case, hex digits, percent-decoding). Pure
// functions on UTF-8 byte strings; an invalid byte always counts as one
// U+FFFD character (not a letter, digit or space) and is never dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quirelle {

// U+FFFD, what every invalid UTF-8 byte counts as.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one character of `s` at byte offset `pos` (< s.size()). Sets `len`
// to the bytes consumed (1 for an invalid byte, which decodes as U+FFFD).
char32_t DecodeUtf8(std::string_view s, size_t pos, size_t& len);

// Appends the UTF-8 encoding of `c` to `out`.
void AppendUtf8(std::string& out, char32_t c);

// True when `s` is entirely valid UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF). ASCII passes sixteen bytes at a
// time.
bool IsValidUtf8(std::string_view s);

// The length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0
// when none starts there.
size_t Utf8SequenceAt(std::string_view s, size_t i);

// `s` with each invalid byte replaced by the three bytes of U+FFFD.
std::string ToValidUtf8(std::string_view s);

// `s` with each invalid byte replaced by the single byte 0x01, so that byte
// offsets stay the same. RE2 patterns then see a character that is not a
// letter, digit or space where the text has an invalid byte.
std::string MaskInvalidUtf8(std::string_view s);

// Simple (one-to-one) Unicode lower-case mapping of one character.
char32_t ToLower(char32_t c);

// `s` with every character replaced by its simple lower-case mapping.
std::string ToLower(std::string_view s);

// The comparison form of a text: simple lower case, then "ё" -> "е" and
// "ß" -> "ss". Used for titles, link targets and search, never for tags.
std::string fold(std::string_view s);
// Appends fold(s) to `out`.
void FoldAppend(std::string& out, std::string_view s);
// InPlaceFold(s): `s` with every character whose folded form takes as many
// bytes as it does replaced by that form (the ASCII letters A to Z
// lower-cased, ß written "ss", Ä as ä, Ё as е, Σ as σ), every byte where it
// was; characters whose folded form is longer or shorter (İ, ẞ, the Kelvin
// sign) and invalid bytes stay as they are.
std::string InPlaceFold(std::string_view s);

// How `s` folds: `inPlace` when fold(s) is InPlaceFold(s), which is true of
// nearly all text (ASCII, most Latin, Greek and Cyrillic, CJK, invalid
// bytes); `changesOther` when, besides, some character outside ASCII folds
// to other bytes. Reads `s` without writing anything.
struct InPlaceFolding {
  bool inPlace = true;
  bool changesOther = false;
};
InPlaceFolding FoldingInPlace(std::string_view s);

// FoldingInPlace(s).inPlace.
bool FoldsInPlace(std::string_view s);

// The bytes InPlaceFold writes for the character that starts at byte `i` of
// `s` (not ASCII), written to `out`; returns their count, the character's
// own length (1 for an invalid byte).
size_t FoldCharInPlace(std::string_view s, size_t i, char out[4]);

// Drops one leading UTF-8 byte-order mark and turns every CR LF into LF.
// A CR not followed by LF stays.
std::string normalizeNewlines(std::string_view s);

// A Unicode letter (category L), a decimal digit (Nd) or "_".
bool isWordRune(char32_t c);

// A Unicode letter (category L).
bool IsLetter(char32_t c);

// A Unicode number (categories Nd, Nl, No).
bool IsNumber(char32_t c);

// White space as most standard libraries define it: tab, LF, VT, FF, CR,
// space, U+0085, U+00A0 and categories Zs, Zl, Zp.
bool IsSpace(char32_t c);

// `s` without Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// The character that ends just before byte `end` of `s`, looking no further
// back than `start` (< end); an invalid byte counts as U+FFFD. Sets `begin`,
// when given, to the character's first byte.
char32_t PrevChar(std::string_view s, size_t start, size_t end,
                  size_t* begin = nullptr);

// Protocol text (HTTP headers, form fields) is ASCII: equality ignoring
// ASCII letter case, and trimming of blanks and tabs at both ends.
bool AsciiEqualFold(std::string_view a, std::string_view b);
std::string_view TrimBlanksAndTabs(std::string_view s);

// `s` with the ASCII letters A to Z lower-cased; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other byte.
int HexValue(char c);

// Appends `byte` as two hexadecimal digits: upper case in percent escapes
// ("%2F"), lower case elsewhere ("\u001f", session keys).
enum class HexCase { kLower, kUpper };
void AppendHex(std::string& out, unsigned char byte, HexCase letter_case);

// Percent-decodes `s` ("%41" -> "A"; with `plus_space`, "+" -> " " as in
// form fields); nothing when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_space);

// Number of characters (code points, invalid bytes counting one each).
size_t CountChars(std::string_view s);

}  // namespace quirelle
