// Bounded UTF-8 text operations of the data library: a copy never splits a character.
#pragma once

#include <climits>
#include <string>

// Byte length of a UTF-8 character from its first byte; 0 for a byte that cannot start one.
int kkStrCharLength(unsigned char first);

// Byte length of the character at text (its terminator excluded) when it is well-formed UTF-8: a byte
// that can start one, whole before the terminator, in its shortest form, neither a surrogate half nor
// above U+10FFFF; 0 otherwise.
int kkStrWellFormedLength(const char* text);
// The first byte of text at which a character is not well-formed UTF-8, or null when every one is
// (null counts as empty).
const char* kkStrInvalidByte(const char* text);

// The text as a report shows it: every C0 control byte but tab, and DEL, is spelled "\xNN", so that a
// terminal shown the text obeys none of it; from the first byte that is not well-formed UTF-8 on
// (kkStrInvalidByte), so is every byte outside ASCII, so that the text stays UTF-8 and shows which
// character is wrong. Text without such bytes comes back as given, and null as "".
std::string kkStrEscaped(const char* text);
// The same for a whole message of our own, whose line ends (line feed, carriage return) stay: the other
// control bytes are spelled out, and each byte that is not part of a well-formed character; whole
// characters outside ASCII are kept.
std::string kkStrControlsEscaped(const char* text);
// A text as data for a peer: only the bytes that are not part of a well-formed character are spelled
// "\xNN", control bytes and line ends go as given, so that the result is UTF-8 and otherwise the text.
// At most `most` bytes, ending before a character or an escape that would cross that size.
std::string kkStrMalformedEscaped(const char* text, size_t most = std::string::npos);

// True when every character of text starts with a byte that can start one and is whole before the
// terminator: text the path rules walk to its end (null counts as empty).
bool kkStrIsWhole(const char* text);

// Copies whole characters of src (null counts as empty) into dest of destSize bytes, at most `most`
// bytes of text, and terminates. outCount (when given) receives the bytes copied. Returns dest.
char* kkStrCopy(char* dest, int destSize, const char* src, int most = INT_MAX, int* outCount = nullptr);
// Appends src behind the text already in dest under the same rules. Returns dest.
char* kkStrAppend(char* dest, int destSize, const char* src);
// Index of the first occurrence of pattern at or after searchPos, or -1.
int kkStrFind(const char* str, const char* pattern, int searchPos);
bool kkStrEquals(const char* a, const char* b);

void kkStrSelfTest();
