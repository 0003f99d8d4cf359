/* A reader of compressed data files that knows only their framing: the header words {format, tag,
 * version}, then blocks of {size, LZ4 data} (format 4: the 64 KiB before a block are its history) or
 * {size, CRC-32C, LZ4 data} (format 7: only the previous block is its dictionary). It decodes the body
 * with the lz4 library into one contiguous buffer, checks each CRC bit by bit, writes the plain body to
 * the output file and prints "format tag version blocks". Exit code 0 on success. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lz4.h>

static uint32_t Word(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint32_t Crc32cBitwise(const unsigned char* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
}

static int Fail(const char* what)
{
    fprintf(stderr, "lz4_frame_reader: %s\n", what);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return Fail("usage: lz4_frame_reader <data file> <plain body out>");
    FILE* in = fopen(argv[1], "rb");
    if (!in)
        return Fail("cannot open the data file");
    fseek(in, 0, SEEK_END);
    long fileSize = ftell(in);
    fseek(in, 0, SEEK_SET);
    unsigned char* file = malloc(fileSize > 0 ? (size_t)fileSize : 1);
    if (!file || fread(file, 1, (size_t)fileSize, in) != (size_t)fileSize)
        return Fail("cannot read the data file");
    fclose(in);
    if (fileSize < 12)
        return Fail("no header");
    const uint32_t format = Word(file), tag = Word(file + 4), version = Word(file + 8);
    if (format != 4 && format != 7)
        return Fail("not format 4 or 7");
    const size_t words = format == 7 ? 8 : 4;

    /* Every block decodes to at most 64 KiB, and a block takes at least words + 1 bytes. */
    const size_t capacity = ((size_t)fileSize / (words + 1) + 1) * 65536;
    unsigned char* plain = malloc(capacity);
    if (!plain)
        return Fail("out of memory");
    size_t pos = 12, out = 0, prevStart = 0, blocks = 0;
    while (pos < (size_t)fileSize) {
        if ((size_t)fileSize - pos < words)
            return Fail("truncated block words");
        const uint32_t n = Word(file + pos);
        if (n == 0 || n > (size_t)fileSize - pos - words)
            return Fail("bad block size");
        const unsigned char* data = file + pos + words;
        const char* dict;
        int dictSize;
        if (format == 4) {
            dictSize = out < 65536 ? (int)out : 65536;
            dict = (const char*)plain + out - (size_t)dictSize;
        } else {
            dictSize = (int)(out - prevStart);
            dict = (const char*)plain + prevStart;
        }
        const int got = LZ4_decompress_safe_usingDict((const char*)data, (char*)plain + out, (int)n, 65536, dict, dictSize);
        if (got < 1)
            return Fail("LZ4 decoding failed");
        if (format == 7 && Crc32cBitwise(plain + out, (size_t)got) != Word(file + pos + 4))
            return Fail("CRC-32C mismatch");
        prevStart = out;
        out += (size_t)got;
        pos += words + n;
        ++blocks;
    }
    FILE* o = fopen(argv[2], "wb");
    if (!o || (out > 0 && fwrite(plain, 1, out, o) != out) || fclose(o) != 0)
        return Fail("cannot write the plain body");
    printf("%u %u %u %zu\n", format, tag, version, blocks);
    free(plain);
    free(file);
    return 0;
}
