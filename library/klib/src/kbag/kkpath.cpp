/*
 * Turns file paths into one normal spelling and answers questions about them, such as which
 * project or data folder holds a file. Normalise makes a single pass over the source and writes
 * the result as it goes; the functions built on it differ in what they make of the place where it
 * stopped. The folder searches normalise into a local buffer first, while the directory and
 * filename cutters expect '/' separators already. No changing state is shared, and
 * BufferArgumentsOk empties the caller's buffer before a lookup fills it.
 */
#include "kbag/kkpath.h"

#include <cstring>

#include "kbag/kkstr.h"
#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkpath";

bool IsSeparator(unsigned char c) { return c == '/' || c == '\\'; }

// The asserted preconditions of every operation that fills a buffer. After an ignored assertion a
// missing buffer is left alone and a missing path gives the empty text.
bool BufferArgumentsOk(const char* path, char* buffer, int bufferSize)
{
    K_ASSERT_AT(kSource, __LINE__, path, "path");
    K_ASSERT_AT(kSource, __LINE__, buffer, "buffer");
    K_ASSERT_AT(kSource, __LINE__, bufferSize > 0, "buffer_size > 0");
    if (!buffer || bufferSize <= 0)
        return false;
    // Emptied before the search, so a caller that finds nothing just returns. For the same reason
    // path must not lie inside buffer: it would be wiped before it is read.
    buffer[0] = '\0';
    return path != nullptr;
}

// Start of the last segment of text[0, len) (behind its last '/') and whether that segment holds a
// character other than '.'.
void FindLastSegment(const char* text, int len, int* segStart, bool* real)
{
    int start = len;
    while (start > 0 && text[start - 1] != '/')
        --start;
    *segStart = start;
    *real = false;
    for (int i = start; i < len; ++i) {
        if (text[i] != '.') {
            *real = true;
            break;
        }
    }
}
} // namespace

namespace {
// The one walk behind kkPathValidate; *stop is where it ended in src, its terminator when it took all.
// Bytes that are not well-formed UTF-8 end the walk: after the assertion, or, when `invalid` is given,
// by setting it instead.
int Normalise(char* dest, const char* src, const char** stop, bool* invalid = nullptr)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    int out = 0;
    bool leading = false;
    if (IsSeparator(*s)) {
        dest[out++] = '/';
        ++s;
        leading = true;
    }
    // segStart is where the latest segment begins in dest, atSegStart says that the next byte may
    // open a new one, and real says that the latest segment holds something besides dots, so that
    // a following "../" may drop it.
    int segStart = out;
    bool atSegStart = true;
    bool real = false;

    while (*s) {
        int len = kkStrCharLength(*s);
        // A single byte is taken while out is at most 257, which gives 258 bytes of text at the
        // most and never splits a character. Breaking here leaves *stop short of the source's end,
        // which is how kkPathValidateWhole learns of the cut.
        if (out + len + 1 >= KK_PATH_MAX)
            break;
        if (kkStrWellFormedLength(reinterpret_cast<const char*>(s)) == 0) {
            if (invalid)
                *invalid = true;
            else
                K_ASSERT_AT(kSource, __LINE__, 0, "0", "Invalid UTF8 character!");
            dest[out] = '\0';
            *stop = reinterpret_cast<const char*>(s);
            return out;
        }
        if (len > 1) {
            if (atSegStart) {
                segStart = out;
                atSegStart = false;
            }
            std::memcpy(dest + out, s, size_t(len));
            out += len;
            s += len;
            real = true;
            continue;
        }

        unsigned char c = *s;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        else if (c == '\\')
            c = '/';

        // Inside a segment dots are ordinary text. The closing separator is written as well, and
        // real goes on describing the segment it closed.
        if (!atSegStart) {
            dest[out++] = static_cast<char>(c);
            atSegStart = (c == '/');
            if (c != '.' && c != '/')
                real = true;
            ++s;
            continue;
        }
        if (s[0] == '.' && IsSeparator(s[1])) {
            s += 2;
            continue;
        }
        // Only a real segment can be dropped, so "../../x" keeps both climbs. A ".." that ends the
        // path has no separator behind it and stays as text.
        if (s[0] == '.' && s[1] == '.' && IsSeparator(s[2]) && real) {
            // Fold: drop the last segment, keep the separator in front of it, and find the segment
            // before that one in what is left.
            out = segStart;
            s += 3;
            // For "a/b/../c" dest held "a/b/" with segStart 2, so out is now 2. The scan steps
            // over the '/' at 1 and finds the real segment "a" at 0, which a further "../" could
            // fold in turn.
            int scan = out;
            if (scan > 0 && dest[scan - 1] == '/')
                --scan;
            FindLastSegment(dest, scan, &segStart, &real);
            continue;
        }
        // A doubled separator is dropped without touching real, so "a//../b" still folds to "b".
        if (c == '/') {
            ++s;
            continue;
        }
        segStart = out;
        atSegStart = false;
        real = (c != '.');
        dest[out++] = static_cast<char>(c);
        ++s;
    }

    // A lone leading '/' is kept: "/" stays "/", while "a/" becomes "a".
    if (out > (leading ? 1 : 0) && dest[out - 1] == '/')
        --out;
    dest[out] = '\0';
    *stop = reinterpret_cast<const char*>(s);
    return out;
}
} // namespace

int kkPathValidate(char* dest, const char* src)
{
    if (!dest || !src)
        return 0;
    const char* stop = nullptr;
    return Normalise(dest, src, &stop);
}

bool kkPathValidateWhole(char* dest, const char* src)
{
    if (!dest || !src)
        return false;
    const char* stop = nullptr;
    Normalise(dest, src, &stop);
    if (*stop == '\0')
        return true;
    dest[0] = '\0';
    return false;
}

const char* kkPathInvalidByte(const char* src)
{
    if (!src)
        return nullptr;
    char dest[KK_PATH_MAX];
    const char* stop = nullptr;
    bool invalid = false;
    // Passing the flag keeps the walk from asserting. The walk can also end at the length limit
    // first, and then bad bytes beyond it are not reported.
    Normalise(dest, src, &stop, &invalid);
    return invalid ? stop : nullptr;
}

std::string kkPathEscaped(const char* path)
{
    // The whole text is searched, not only what the path rules would walk: a refused path may be longer.
    return kkStrEscaped(path);
}

bool kkPathIsValid(const char* path)
{
    if (!path)
        return false;
    // Tests only case and separators, so "a//b" passes although kkPathValidate would shorten it.
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || (*p >= 'A' && *p <= 'Z'))
            return false;
    }
    return true;
}

char* kkPathDirectory(const char* path, char* buffer, int bufferSize)
{
    if (!BufferArgumentsOk(path, buffer, bufferSize))
        return buffer;
    // "x" and "/x" both give the empty text, "c:/x" gives "c:".
    const char* slash = std::strrchr(path, '/');
    if (slash && slash != path)
        kkStrCopy(buffer, bufferSize, path, int(slash - path));
    return buffer;
}

char* kkPathFilename(const char* path, char* buffer, int bufferSize)
{
    if (!BufferArgumentsOk(path, buffer, bufferSize))
        return buffer;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    // The first dot ends the name, so "a/b.c.d" gives "b", while kkPathSuffix goes by the last dot
    // and gives "d".
    const char* dot = std::strchr(name, '.');
    kkStrCopy(buffer, bufferSize, name, dot ? int(dot - name) : INT_MAX);
    return buffer;
}

const char* kkPathSuffix(const char* path)
{
    if (!path)
        return nullptr;
    const char* dot = std::strrchr(path, '.');
    if (!dot || dot[1] == '\0')
        return nullptr;
    return dot + 1;
}

bool kkPathIsVcs(const char* path) { return path && std::strncmp(path, "vcs:", 4) == 0; }

bool kkPathFindPrefix(const char* path, char* buffer, int bufferSize, const char* name)
{
    if (!BufferArgumentsOk(path, buffer, bufferSize))
        return false;
    if (!name)
        name = "";
    char current[KK_PATH_MAX];
    char directory[KK_PATH_MAX];
    kkPathValidate(current, path);
    // Climbs one folder a round. For "d:/project/data/sub/x.e" and "data" the first directory ends
    // in "sub", the second in "data", and buffer gets "d:/project". The path's own last component
    // is not compared. The directory shrinks each round, so the loop ends at the empty text when
    // nothing matches.
    for (;;) {
        kkPathDirectory(current, directory, sizeof directory);
        if (!directory[0])
            return false;
        const char* slash = std::strrchr(directory, '/');
        const char* component = slash ? slash + 1 : directory;
        const char* dot = std::strchr(component, '.');
        size_t componentLen = dot ? size_t(dot - component) : std::strlen(component);
        if (componentLen == std::strlen(name) && std::memcmp(component, name, componentLen) == 0) {
            // When the match is the first component, as in "data/x.e", nothing lies above it and
            // the result is true with an empty buffer.
            kkPathDirectory(directory, buffer, bufferSize);
            return true;
        }
        // Copied back because kkPathDirectory empties its output before it reads its input, so the
        // two have to be separate buffers.
        kkStrCopy(current, sizeof current, directory, KK_PATH_MAX - 1);
    }
}

char* kkPathPrefixProject(const char* path, char* buffer, int bufferSize)
{
    // "mods" goes first because a mod has a data folder of its own: for
    // "d:/project/mods/name/data/f.e" a search for "data" would stop at the mod's folder instead
    // of the project.
    if (!kkPathFindPrefix(path, buffer, bufferSize, "mods"))
        kkPathFindPrefix(path, buffer, bufferSize, "data");
    if (buffer && bufferSize > 0)
        K_ASSERT_AT(kSource, __LINE__, buffer[0] != '\0', "buffer[0] != '\\0'", "Did not find project directory in: %s",
                    path);
    return buffer;
}

char* kkPathPrefixData(const char* path, char* buffer, int bufferSize)
{
    kkPathFindPrefix(path, buffer, bufferSize, "data");
    if (buffer && bufferSize > 0)
        K_ASSERT_AT(kSource, __LINE__, buffer[0] != '\0', "buffer[0] != '\\0'", "Did not find project directory in: %s",
                    path);
    return buffer;
}

char* kkPathRelative(const char* path, char* buffer, int bufferSize)
{
    if (!BufferArgumentsOk(path, buffer, bufferSize))
        return buffer;
    if (std::strncmp(path, "vcs:", 4) == 0)
        path += 4;
    char normal[KK_PATH_MAX];
    kkPathValidate(normal, path);
    if (std::strncmp(normal, "data/", 5) == 0) {
        kkStrCopy(buffer, bufferSize, normal);
    } else {
        // The match begins at the separator, so one more byte is skipped: "d:/project/data/f.e"
        // gives "data/f.e".
        int at = kkStrFind(normal, "/data", 0);
        if (at >= 0)
            kkStrCopy(buffer, bufferSize, normal + at + 1);
    }
    K_ASSERT_AT(kSource, __LINE__, buffer[0] != '\0', "buffer[0] != '\\0'", "Did not find relative directory in: %s",
                path);
    return buffer;
}

bool kkPathIsInProject(const char* path)
{
    char normal[KK_PATH_MAX];
    // kkPathValidate writes nothing for a null path; the empty text set here then makes the search
    // fail and the answer false.
    normal[0] = '\0';
    kkPathValidate(normal, path);
    static const char* const kMarks[] = {"data/", "mods/", "/data", "/mods"};
    for (const char* mark : kMarks) {
        if (kkStrFind(normal, mark, 0) >= 0)
            return true;
    }
    return false;
}

void kkPathSelfTest()
{
    char buf[KK_PATH_MAX];
    const char* suffix = kkPathSuffix("/directory/filename.sufx");
    K_ASSERT(suffix && kkStrEquals(suffix, "sufx"));
    kkPathValidate(buf, "\\directory\\filename.sufx");
    K_ASSERT(kkStrEquals(buf, "/directory/filename.sufx"));
    K_ASSERT(!kkPathIsValid("\\directory\\filename.sufx"));
    char part[KK_PATH_MAX];
    K_ASSERT(kkStrEquals(kkPathDirectory(buf, part, sizeof part), "/directory"));
    K_ASSERT(kkStrEquals(kkPathFilename(buf, part, sizeof part), "filename"));

    struct ProjectCase {
        const char* path;
        const char* project;
        const char* data;
        const char* relative;
    };
    // In the mod case the two prefixes differ: the project lies above "mods", the data prefix is
    // the mod's own folder. The ".." case shows that leading climbs survive and can be the answer.
    const ProjectCase cases[] = {
        {"D:\\project\\mods\\name\\data\\subdir\\file.empt", "d:/project", "d:/project/mods/name",
         "data/subdir/file.empt"},
        {"..\\..\\mods\\name\\data\\subdir\\file.empt", "../..", "../../mods/name", "data/subdir/file.empt"},
        {"D:\\project\\data\\subdir\\file.empt", "d:/project", "d:/project", "data/subdir/file.empt"},
    };
    for (const ProjectCase& c : cases) {
        K_ASSERT(kkStrEquals(kkPathPrefixProject(c.path, part, sizeof part), c.project), "%s", c.path);
        K_ASSERT(kkStrEquals(kkPathPrefixData(c.path, part, sizeof part), c.data), "%s", c.path);
        K_ASSERT(kkStrEquals(kkPathRelative(c.path, part, sizeof part), c.relative), "%s", c.path);
    }
}

bool kkPathLeavesProject(const char* path)
{
    char normal[KK_PATH_MAX];
    kkPathValidate(normal, path ? path : "");
    if (normal[0] == '/' || (normal[0] && normal[1] == ':'))
        return true;
    const size_t n = std::strlen(normal);
    // Folding has already turned "a/../../x" into "../x". A closing ".." is not folded, so "a/.."
    // counts as leaving too. The test of n keeps the last comparison inside the text.
    return std::strncmp(normal, "../", 3) == 0 || std::strcmp(normal, "..") == 0 ||
           std::strstr(normal, "/../") != nullptr || (n >= 3 && std::strcmp(normal + n - 3, "/..") == 0);
}
