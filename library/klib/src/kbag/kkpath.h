// The data library's path rules: one normaliser for every data path, and the lookups of a file's
// project, data folder and data-relative name. Paths are worked on in 260-byte buffers.
#pragma once

#include <string>

#define KK_PATH_MAX 260

// Normalises src into dest (KK_PATH_MAX bytes): ASCII lower case, '/' separators, "./" dropped,
// "../" folded where a real segment precedes it, no doubled or trailing separator, at most 258 bytes
// of text, multi-byte characters unchanged; it ends, after an assertion, at a byte sequence that is not
// well-formed UTF-8 (a character cut by the terminator included). Returns the length; 0 and nothing
// written for null.
int kkPathValidate(char* dest, const char* src);
// kkPathValidate for a path that must name exactly the file given: true when the walk took the whole
// source; false, with dest empty, when it stopped early (too long, or bytes that are not well-formed
// UTF-8, a character cut by the terminator among them, after their assertion), as the text it kept names
// another file.
bool kkPathValidateWhole(char* dest, const char* src);
// The byte of src at which kkPathValidate would stop because the bytes there are not well-formed UTF-8
// (where it raises its assertion), or null when the walk meets none. Lets a caller refuse a path from a file by
// its owner before the path reaches the rules.
const char* kkPathInvalidByte(const char* src);
// The path as a report shows it (kkStrEscaped): every control byte but tab spelled "\xNN", and from its
// first byte that is not well-formed UTF-8 on, every byte outside ASCII, so that the text stays
// readable and shows which character is wrong; a path without such a byte comes back as given, and
// null as "".
std::string kkPathEscaped(const char* path);
// True when the path holds neither '\' nor an upper-case ASCII letter.
bool kkPathIsValid(const char* path);

// Each fills buffer (bufferSize bytes, terminated) and returns it.
char* kkPathDirectory(const char* path, char* buffer, int bufferSize);
char* kkPathFilename(const char* path, char* buffer, int bufferSize);
char* kkPathPrefixProject(const char* path, char* buffer, int bufferSize);
char* kkPathPrefixData(const char* path, char* buffer, int bufferSize);
char* kkPathRelative(const char* path, char* buffer, int bufferSize);

// True, with the directory that holds the nearest enclosing folder called `name` in buffer; false and
// an empty buffer when none encloses the path.
bool kkPathFindPrefix(const char* path, char* buffer, int bufferSize, const char* name);

// Address of the text behind the path's last '.', or null when there is none or it ends the path.
const char* kkPathSuffix(const char* path);
bool kkPathIsVcs(const char* path);
bool kkPathIsInProject(const char* path);
// True when a path, once normalised, is absolute ("/x", "c:/x") or climbs above its start ("../x",
// "a/../../x"): names from data and source files that must stay inside their project are refused so.
bool kkPathLeavesProject(const char* path);

// True when the file exists; asks the file layer under the data library's state lock, so it is
// defined beside that lock.
bool kkPathExists(const char* path);

void kkPathSelfTest();
