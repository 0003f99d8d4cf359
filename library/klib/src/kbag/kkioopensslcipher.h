// File format 8: the block stream of format 7 encrypted with AES-128-GCM and closed by a 16-byte
// authentication tag. Key and IV come from a 20-byte digest in the file's header, made when the file is
// written from its path and a constant of the program, so a reader needs only the file and the
// program's constants (kkCipherConfig).
#pragma once

#include <cstdint>

struct kkBuffer;
struct kkIo;

// Plain bytes that the cipher stream holds at most: one piece of ciphertext (64 KiB) and its final bytes.
constexpr int KK_CIPHER_BUFFER_SIZE = 67584;
constexpr int KK_CIPHER_DIGEST_SIZE = 20;
constexpr int KK_CIPHER_TAG_SIZE = 16;
constexpr int KK_CIPHER_CHOICE_AES_128_GCM = 1;

// Initialises the crypto library with its error strings; run by kkIoSystemInit.
void kkCryptoInit();

// The io's digest from its path (the one given to kkIoOpenWrite) and the configured digest constant.
void kkIoCipherDigest(kkIo* io);

// "(OpenSSL: " + the texts of the calling thread's queued errors + ")", emptying the queue.
void kkOpenSslErrorText(char* text, int size);

// The decrypting side, inside the format-8 stream state (plain memory: the state is zeroed when taken).
struct kkIoCipherReader {
    kkBuffer* mBuf;     // decrypted bytes not yet taken
    void* mCtx;         // the cipher context; null when not active
    int32_t mBlockSize; // max(16, the cipher's block size)
    int32_t mUnchecked; // plain bytes were handed on that the tag has not vouched for yet

    void Init(kkIo* io, int32_t choice);
    // True when n plain bytes were delivered; false when the ciphertext ran out first.
    bool Read(kkIo* io, void* destination, uint64_t n);
    // Decrypts the next piece of ciphertext into mBuf; the last piece also checks the tag.
    void Fill(kkIo* io);
    // Ends the reader. Bytes handed on are only trusted once the tag has been checked, so a reader
    // whose consumer stopped before the end of the ciphertext decrypts the rest and checks the tag.
    void End(kkIo* io);
    // The consumer failed: nothing it took will be used, so the end checks nothing more.
    void Abandon() { mUnchecked = 0; }
    void Release(); // frees the context and mBuf, checking nothing (abort)
};

// The encrypting side.
struct kkIoCipherWriter {
    kkBuffer* mBuf;     // plain bytes not yet encrypted
    void* mCtx;         // the cipher context; null when not active (also once finished)
    int32_t mBlockSize; // max(16, the cipher's block size)

    void Init(kkIo* io, int32_t choice);
    bool Write(kkIo* io, const void* source, uint64_t n);
    void Flush(kkIo* io);  // encrypts and writes what mBuf holds
    void Finish(kkIo* io); // the rest, the final step and the masked tag; frees the context
    void Release();
};
