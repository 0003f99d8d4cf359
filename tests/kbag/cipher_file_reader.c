/* A reader of encrypted data files that uses the crypto library directly and shares no code with the
 * data library. The file is {format 8, tag, version, 20-byte digest, ciphertext, 16-byte tag}; the
 * digest must be the SHA-1 of the path followed by the digest constant's little-endian bytes; IV and key
 * are the digest xor the IV and key masks (AES-128 takes the first 16 key bytes); the stored tag is the
 * GCM tag xor the tag mask. It decrypts and authenticates the whole body in one go and writes the
 * plain block stream behind a format-7 header {7, tag, version}, so that a reader of format 7 can
 * decode it. Exit code 0 on success; messages on stderr.
 *
 * usage: cipher_file_reader <file> <format-7 out> <path> <constant hex16> <iv mask hex40>
 *        <key mask hex40> <tag mask hex32> */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

static int Fail(const char* what)
{
    fprintf(stderr, "cipher_file_reader: %s\n", what);
    return 1;
}

static int Hex(const char* text, unsigned char* out, size_t n)
{
    if (strlen(text) != 2 * n)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned v;
        if (sscanf(text + 2 * i, "%2x", &v) != 1)
            return 0;
        out[i] = (unsigned char)v;
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 8)
        return Fail("usage: cipher_file_reader <file> <out> <path> <constant> <iv mask> <key mask> <tag mask>");
    unsigned char constantBe[8], ivMask[20], keyMask[20], tagMask[16];
    if (!Hex(argv[4], constantBe, 8) || !Hex(argv[5], ivMask, 20) || !Hex(argv[6], keyMask, 20) ||
        !Hex(argv[7], tagMask, 16))
        return Fail("bad hex argument");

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
    if (fileSize < 48)
        return Fail("shorter than header and tag");
    if (file[0] != 8 || file[1] || file[2] || file[3])
        return Fail("not format 8");

    /* The digest: path bytes, then the 64-bit constant (given big-endian as hex) little-endian. */
    const size_t pathLength = strlen(argv[3]);
    unsigned char* hashed = malloc(pathLength + 8);
    memcpy(hashed, argv[3], pathLength);
    for (int i = 0; i < 8; ++i)
        hashed[pathLength + (size_t)i] = constantBe[7 - i];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(hashed, pathLength + 8, digest, &digestLength, EVP_sha1(), NULL) != 1 || digestLength != 20)
        return Fail("SHA-1 failed");
    if (memcmp(digest, file + 12, 20) != 0)
        return Fail("the digest is not the one of this path");

    unsigned char iv[20], key[20], tag[16];
    for (int i = 0; i < 20; ++i) {
        iv[i] = file[12 + i] ^ ivMask[i];
        key[i] = file[12 + i] ^ keyMask[i];
    }
    const size_t cipherLength = (size_t)fileSize - 48;
    for (int i = 0; i < 16; ++i)
        tag[i] = file[(size_t)fileSize - 16 + (size_t)i] ^ tagMask[i];

    unsigned char* plain = malloc(cipherLength + 16 + 12);
    memcpy(plain, "\x07\0\0\0", 4);
    memcpy(plain + 4, file + 4, 8); /* tag and version */
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), NULL, NULL, NULL) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 20, NULL) != 1 ||
        EVP_DecryptInit_ex(ctx, NULL, NULL, key, iv) != 1)
        return Fail("cipher set-up failed");
    if (cipherLength > 0 && EVP_DecryptUpdate(ctx, plain + 12, &n, file + 32, (int)cipherLength) != 1)
        return Fail("decryption failed");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1)
        return Fail("tag refused");
    if (EVP_DecryptFinal_ex(ctx, plain + 12 + n, &fin) != 1)
        return Fail("authentication failed");
    EVP_CIPHER_CTX_free(ctx);

    FILE* o = fopen(argv[2], "wb");
    const size_t total = 12 + (size_t)n + (size_t)fin;
    if (!o || fwrite(plain, 1, total, o) != total || fclose(o) != 0)
        return Fail("cannot write the output");
    printf("%zu\n", cipherLength);
    free(plain);
    free(hashed);
    free(file);
    return 0;
}
