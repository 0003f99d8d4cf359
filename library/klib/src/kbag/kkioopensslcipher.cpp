/*
 * Encrypts a stream on its way to the back end and decrypts it on the way back, with AES-128-GCM
 * from OpenSSL. SetUp derives key and IV for both directions from io->digest and the masks in
 * sConfig, so the digest must be in the io before Init. The writer gathers plain bytes in mBuf,
 * encrypts them in Flush and closes the stream with a masked tag in Finish. The reader's Read
 * empties mBuf and has Fill decrypt the next piece; the last piece is held back until the tag
 * matches. A null context marks a stream as ended.
 */
#include "kbag/kkioopensslcipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "kbag/kkbuffer.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkiocompressed3.h"
#include "kbag/kkstate.h"
#include "kbag/kkstr.h"
#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkioopensslcipher";
constexpr uint64_t kPiece = 65536; // ciphertext moves in pieces that end at 64 KiB boundaries of the file
constexpr int kDigestBufferSize = 1024;
constexpr int kErrorTextSize = 512;

static_assert(std::is_trivial<kkIoCipherReader>::value && std::is_trivial<kkIoCipherWriter>::value,
              "the stream state holding them is plain memory, zeroed when taken");
static_assert(KK_IO_BUFFER_SIZE >= int(kPiece) + KK_CIPHER_TAG_SIZE, "a piece fits a cache buffer");

// The program's own constants. Files written with them can only be read with them.
constexpr kkCipherConfig kBuiltIn = {
    0x2929C7D1F8DA1B30ULL,
    {0x04, 0x0B, 0xA4, 0x75, 0x1C, 0x64, 0x0F, 0x11, 0x83, 0x14, 0x2F, 0x8A, 0x9A, 0xE3, 0xC1, 0x66,
     0x2A, 0x5C, 0x4D, 0x84, 0xB1, 0x2B, 0x93, 0x57, 0x86, 0x8E, 0xF2, 0xD5, 0x73, 0xAE, 0xBE, 0x4C},
    {0xA8, 0x18, 0x82, 0xDB, 0x1E, 0x05, 0x6C, 0xC9, 0xDC, 0x8B, 0x56, 0x2B, 0x71, 0x60, 0x0D, 0x87,
     0x1A, 0x63, 0xA0, 0xC2, 0x7E, 0xEB, 0x5B, 0xBE, 0x86, 0xFC, 0x8F, 0xFC, 0xAA, 0x01, 0x15, 0x32},
    {0xB6, 0x66, 0x84, 0xEF, 0x10, 0xC1, 0xFE, 0xED, 0x31, 0x64, 0xA4, 0x44, 0x3A, 0x1C, 0xA9, 0x0D,
     0x91, 0x87, 0x83, 0xFF, 0xBE, 0x4E, 0x78, 0x3F, 0xC0, 0xE6, 0x42, 0x03, 0x40, 0x25, 0xD5, 0x83},
};
// Shared by all streams and read at different times: the IV and key masks at Init, the tag mask
// when the tag is written or checked. A change while a stream is open would therefore mix two
// settings.
kkCipherConfig sConfig = kBuiltIn;

EVP_CIPHER_CTX* Ctx(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }
unsigned char* Bytes(char* p) { return reinterpret_cast<unsigned char*>(p); }

// OpenSSL queues errors per thread; old entries left in place would show up in the text of a
// later, unrelated failure.
void ClearQueue()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

[[noreturn]] void Fail(const kkIo* io, int32_t code)
{
    throw kkException("%s (%s): %s ", kkIoErrorKind(code), kkIoErrorName(code), io->path);
}

// A failed cipher call: the queued errors go in front of the message.
[[noreturn]] void FailSsl(const kkIo* io, int32_t code)
{
    char text[kErrorTextSize];
    kkOpenSslErrorText(text, sizeof text);
    throw kkException("%s (%s): %s %s", text, kkIoErrorKind(code), kkIoErrorName(code), io->path);
}

// A block buffer from the io cache, given back whichever way the scope ends.
class TempBuffer {
public:
    TempBuffer() : mBuf(kkIoGetBuffer(KK_IO_BUFFER_SIZE)) {}
    ~TempBuffer() { kkIoReturnBufferRef(&mBuf); }
    TempBuffer(const TempBuffer&) = delete;
    TempBuffer& operator=(const TempBuffer&) = delete;
    kkBuffer* operator->() const { return mBuf; }

private:
    kkBuffer* mBuf;
};

// Key and IV of one stream; wiped when the set-up is done, also when it fails.
struct Secret {
    // All 20 bytes serve as IV, but AES-128 takes a 16-byte key, so the last four bytes of key go
    // unused.
    unsigned char iv[KK_CIPHER_DIGEST_SIZE];
    unsigned char key[KK_CIPHER_DIGEST_SIZE];
    // OPENSSL_cleanse is used because a plain memset of an object about to die may be optimised
    // away.
    ~Secret() { OPENSSL_cleanse(this, sizeof *this); }
};

// The common set-up of both directions: key and IV from the digest, the stream buffer, the context.
void SetUp(kkIo* io, int32_t choice, bool encrypt, kkBuffer** buf, void** ctxOut, int32_t* blockSize)
{
    const int32_t failure = encrypt ? KK_IOE_CIPHER_WRITE_INIT : KK_IOE_CIPHER_READ_INIT;
    ERR_clear_error();
    // An unknown choice gives a null cipher, which the steps below tolerate until it is reported
    // together with a missing context.
    const EVP_CIPHER* cipher = choice == KK_CIPHER_CHOICE_AES_128_GCM ? EVP_aes_128_gcm() : nullptr;
    const kkCipherConfig* config = kkGetCipherConfig();
    Secret secret;
    for (int i = 0; i < KK_CIPHER_DIGEST_SIZE; ++i) {
        // Only the first 20 bytes of each mask take part, one for each digest byte.
        secret.iv[i] = io->digest[i] ^ config->ivMask[i];
        secret.key[i] = io->digest[i] ^ config->keyMask[i];
    }
    if (cipher)
        K_ASSERT_AT(kSource, __LINE__, EVP_CIPHER_key_length(cipher) <= KK_CIPHER_DIGEST_SIZE,
                    "EVP_CIPHER_key_length(cipher) <= kkBufferUsed(&keyBuf)");
    if (*buf)
        kkBufferFree(*buf);
    *buf = kkBufferAllocate(KK_CIPHER_BUFFER_SIZE);
    // OpenSSL reports a block size of 1 for GCM, so mBlockSize becomes 16.
    const int cipherBlock = cipher ? EVP_CIPHER_block_size(cipher) : 0;
    *blockSize = cipherBlock > 16 ? cipherBlock : 16;
    if (*ctxOut)
        EVP_CIPHER_CTX_free(Ctx(*ctxOut));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    *ctxOut = ctx; // freed by Release, also when a step below fails
    if (!cipher || !ctx)
        FailSsl(io, failure);
    // The order is fixed: the cipher first, then the IV length, then key and IV. GCM assumes a
    // 12-byte IV by default, so with the length set later only part of the 20 bytes would be used.
    const bool ok = (encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr)
                             : EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, KK_CIPHER_DIGEST_SIZE, nullptr) == 1 &&
                    (encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, secret.key, secret.iv)
                             : EVP_DecryptInit_ex(ctx, nullptr, nullptr, secret.key, secret.iv)) == 1;
    if (!ok)
        FailSsl(io, failure);
}

// Clearing the pointer makes a repeated call harmless and leaves the null that Fill, Write and
// Finish test for.
void FreeCtx(void** ctx)
{
    if (*ctx)
        EVP_CIPHER_CTX_free(Ctx(*ctx));
    *ctx = nullptr;
}

// XOR undoes itself, so the same function masks the tag in Finish and unmasks it in Fill.
void MaskTag(unsigned char* tag)
{
    for (int i = 0; i < KK_CIPHER_TAG_SIZE; ++i)
        tag[i] ^= sConfig.tagMask[i];
}
} // namespace

// ---------------------------------------------------------------------------------------------------
// The setting.

const kkCipherConfig* kkGetCipherConfig() { return &sConfig; }

// Null restores the built-in constants.
void kkSetCipherConfig(const kkCipherConfig* config) { sConfig = config ? *config : kBuiltIn; }

const kkCipherConfig* kkCipherConfigBuiltIn() { return &kBuiltIn; }

// ---------------------------------------------------------------------------------------------------
// The library, the digest and the error text.

void kkCryptoInit()
{
    ClearQueue();
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void kkIoCipherDigest(kkIo* io)
{
    K_ASSERT_AT(kSource, __LINE__, io->path[0], "io->path && io->path[0]");
    ClearQueue();
    char storage[kDigestBufferSize];
    kkBuffer buf = {0, 0, kDigestBufferSize, storage};
    kkBufferWriteStr(&buf, io->path);
    unsigned char constant[8];
    // Lowest byte first, whatever the host's byte order: a constant of 0x0102 would be hashed as
    // 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        constant[i] = static_cast<unsigned char>(sConfig.digestConstant >> (8 * i));
    kkBufferWrite(&buf, constant, sizeof constant);
    unsigned int length = 0;
    // SHA-1 gives 20 bytes, exactly KK_CIPHER_DIGEST_SIZE.
    const int ok =
        EVP_Digest(buf.data + buf.start, size_t(kkBufferUsed(&buf)), io->digest, &length, EVP_sha1(), nullptr);
    KASSERT(ok == 1 && length == KK_CIPHER_DIGEST_SIZE);
}

void kkOpenSslErrorText(char* text, int size)
{
    std::string out = "(OpenSSL: ";
    const size_t first = out.size();
    // ERR_get_error removes the oldest entry on each call, so the texts appear in the order the
    // errors occurred. With an empty queue the result is "(OpenSSL: )".
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (out.size() > first)
            out += ", ";
        char one[256] = {};
        ERR_error_string_n(e, one, sizeof one);
        out += one[0] ? std::string(one) : std::to_string(e);
    }
    ERR_clear_error();
    out += ")";
    kkStrCopy(text, size, out.c_str());
}

// ---------------------------------------------------------------------------------------------------
// The reader.

void kkIoCipherReader::Init(kkIo* io, int32_t choice)
{
    mUnchecked = 0;
    SetUp(io, choice, false, &mBuf, &mCtx, &mBlockSize);
}

bool kkIoCipherReader::Read(kkIo* io, void* destination, uint64_t n)
{
    KASSERT(mBuf);
    if (!mBuf)
        return false;
    char* out = static_cast<char*>(destination);
    // Alternates between copying and refilling: with 30 bytes held and 100 wanted, it copies 30,
    // lets Fill decrypt a piece, then copies the other 70. When false is returned, the destination
    // may already be partly filled.
    while (n > 0) {
        if (!kkBufferIsEmpty(mBuf)) {
            const uint64_t held = uint64_t(kkBufferUsed(mBuf));
            const uint64_t take = held < n ? held : n;
            std::memcpy(out, mBuf->data + mBuf->start, take);
            mBuf->start += int32_t(take);
            out += take;
            n -= take;
            continue;
        }
        if (io->readPos >= io->size)
            return false;
        Fill(io);
    }
    return true;
}

void kkIoCipherReader::Fill(kkIo* io)
{
    // Fill overwrites mBuf from the start, so bytes not yet taken would be lost.
    KASSERT(mBuf && kkBufferIsEmpty(mBuf));
    KASSERT(io->size >= io->readPos);
    ERR_clear_error();
    mUnchecked = 0; // a failure below ends the consumer's read
    if (!mCtx)      // ended: nothing more may be decrypted
        FailSsl(io, KK_IOE_CIPHER_READ_DECRYPT);
    mBuf->start = mBuf->end = 0;
    // At readPos 100 this is 65436, which brings the next piece back to a boundary; on a boundary
    // it is a full 65536.
    const uint64_t toBoundary = kPiece - io->readPos % kPiece;
    // The tag is not ciphertext and must stay out of the piece: with size 1000 and readPos 100,
    // 884 bytes remain. The comparison comes first because the unsigned subtraction would wrap
    // when fewer than 16 bytes are left.
    const uint64_t beforeTag =
        io->size >= io->readPos + KK_CIPHER_TAG_SIZE ? io->size - io->readPos - KK_CIPHER_TAG_SIZE : 0;
    const uint64_t piece = toBoundary < beforeTag ? toBoundary : beforeTag;
    // Fill reads the tag along with the last piece, so arriving here with nothing in front of the
    // tag means a truncated or empty stream.
    if (piece < 1)
        Fail(io, KK_IOE_CIPHER_READ_BLOCK_SIZE);
    TempBuffer temp;
    if (!kkIoReadRaw(io, temp->data, piece))
        Fail(io, KK_IOE_CIPHER_READ_BLOCK);
    int produced = 0;
    if (EVP_DecryptUpdate(Ctx(mCtx), Bytes(mBuf->data), &produced, Bytes(temp->data), int(piece)) != 1)
        FailSsl(io, KK_IOE_CIPHER_READ_DECRYPT);
    mBuf->end = produced;
    // The raw read has moved readPos; in the example above it is now 984, which is 1000 - 16, and
    // the tag is next. Anywhere else more ciphertext follows, and this piece is handed on before
    // it can be verified.
    if (io->readPos != io->size - KK_CIPHER_TAG_SIZE) {
        mUnchecked = 1;
        return;
    }
    unsigned char tag[KK_CIPHER_TAG_SIZE];
    const bool gotTag = kkIoReadRaw(io, tag, sizeof tag);
    // Nothing of the last piece is handed on unless the tag vouches for the whole stream.
    mBuf->end = 0;
    if (!gotTag)
        Fail(io, KK_IOE_CIPHER_READ_TAG);
    MaskTag(tag);
    // The expected tag has to be set before the final call, since that is where OpenSSL compares
    // it.
    if (EVP_CIPHER_CTX_ctrl(Ctx(mCtx), EVP_CTRL_GCM_SET_TAG, KK_CIPHER_TAG_SIZE, tag) != 1)
        FailSsl(io, KK_IOE_CIPHER_READ_TAG);
    int final = 0;
    if (EVP_DecryptFinal_ex(Ctx(mCtx), Bytes(mBuf->data + produced), &final) != 1)
        FailSsl(io, KK_IOE_CIPHER_READ_FINALIZE);
    // Only now does the last piece become visible to Read; mUnchecked is still 0 from the top.
    mBuf->end = produced + final;
}

void kkIoCipherReader::End(kkIo* io)
{
    // Nothing is left to check when the last Fill verified the tag, when Abandon was called or
    // when no piece was ever decrypted.
    if (mCtx && mUnchecked && mBuf) {
        // The consumer stopped early (trailing bytes in the file): check the rest before trusting
        // what it took.
        while (io->readPos < io->size) {
            // Bytes the consumer left behind are dropped, as Fill needs an empty buffer. Each Fill
            // moves readPos forward or throws, so the loop ends.
            mBuf->start = mBuf->end = 0;
            Fill(io);
        }
    }
    if (mBuf)
        mBuf->start = mBuf->end = 0;
    FreeCtx(&mCtx);
}

// Both pointers may be null, as in a state whose Init never ran.
void kkIoCipherReader::Release()
{
    FreeCtx(&mCtx);
    if (mBuf)
        kkBufferFree(mBuf);
    mBuf = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// The writer.

void kkIoCipherWriter::Init(kkIo* io, int32_t choice) { SetUp(io, choice, true, &mBuf, &mCtx, &mBlockSize); }

bool kkIoCipherWriter::Write(kkIo* io, const void* source, uint64_t n)
{
    KASSERT(mBuf);
    if (!mBuf || !mCtx) // finished: bytes behind the tag would be lost
        FailSsl(io, KK_IOE_CIPHER_WRITE_ENCRYPT);
    // GCM is a stream mode: piece sizes only decide where the writes to the back end fall.
    const int64_t limit = int64_t(kPiece) - int64_t(io->writePos % kPiece);
    // The limit is the distance from writePos to the next 64 KiB boundary, so at writePos 65000 it
    // is 536.
    if (limit <= 0)
        Fail(io, KK_IOE_CIPHER_WRITE_BLOCK_SIZE);
    const char* in = static_cast<const char*>(source);
    while (n > 0) {
        // What still fits before the held bytes reach the limit: with a limit of 65536 and 60000
        // bytes held, 5536. Capping the limit at the buffer's size keeps the copy below inside
        // mBuf.
        const int64_t room = (limit < mBuf->size ? limit : mBuf->size) + mBuf->start - mBuf->end;
        if (room <= 0) {
            // Empties mBuf, so the next round has room again; the limit stays as computed for the
            // rest of this call.
            Flush(io);
            continue;
        }
        const uint64_t take = uint64_t(room) < n ? uint64_t(room) : n;
        std::memcpy(mBuf->data + mBuf->end, in, take);
        mBuf->end += int32_t(take);
        in += take;
        n -= take;
    }
    return true;
}

void kkIoCipherWriter::Flush(kkIo* io)
{
    ERR_clear_error();
    if (!mCtx)
        FailSsl(io, KK_IOE_CIPHER_WRITE_ENCRYPT);
    TempBuffer temp;
    int produced = 0;
    // GCM output is as long as its input, so the temporary buffer holds whatever mBuf can collect
    // under the limit.
    if (EVP_EncryptUpdate(Ctx(mCtx), Bytes(temp->data), &produced, Bytes(mBuf->data + mBuf->start),
                          kkBufferUsed(mBuf)) != 1)
        FailSsl(io, KK_IOE_CIPHER_WRITE_ENCRYPT);
    if (produced > 0 && !kkIoWriteRaw(io, temp->data, uint64_t(produced)))
        Fail(io, KK_IOE_CIPHER_WRITE_BLOCK);
    // Emptied only after the back end has taken the ciphertext.
    mBuf->start = mBuf->end = 0;
}

void kkIoCipherWriter::Finish(kkIo* io)
{
    // Already finished, or never set up: a second call must not add another tag.
    if (!mCtx)
        return;
    if (mBuf && !kkBufferIsEmpty(mBuf))
        Flush(io);
    ERR_clear_error();
    {
        TempBuffer temp;
        int produced = 0;
        // GCM yields no further bytes here, but the call completes the tag, which can be fetched
        // only afterwards.
        if (EVP_EncryptFinal_ex(Ctx(mCtx), Bytes(temp->data), &produced) != 1)
            FailSsl(io, KK_IOE_CIPHER_WRITE_FINALIZE);
        if (produced > 0 && !kkIoWriteRaw(io, temp->data, uint64_t(produced)))
            Fail(io, KK_IOE_CIPHER_WRITE_BLOCK);
    }
    unsigned char tag[KK_CIPHER_TAG_SIZE];
    if (EVP_CIPHER_CTX_ctrl(Ctx(mCtx), EVP_CTRL_GCM_GET_TAG, KK_CIPHER_TAG_SIZE, tag) != 1)
        FailSsl(io, KK_IOE_CIPHER_WRITE_TAG);
    MaskTag(tag);
    if (!kkIoWriteRaw(io, tag, sizeof tag))
        Fail(io, KK_IOE_CIPHER_WRITE_TAG);
    // Marks the stream as finished, so Write refuses more bytes. If a step above throws, the
    // context stays for Release to free.
    FreeCtx(&mCtx);
}

void kkIoCipherWriter::Release()
{
    FreeCtx(&mCtx);
    if (mBuf)
        kkBufferFree(mBuf);
    mBuf = nullptr;
}
