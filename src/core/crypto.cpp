#include "core/crypto.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/aes_rounds.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/thread.h"

namespace {

// EVP_CipherUpdate counts in int; longer buffers go in whole-block pieces.
constexpr uint64_t kUpdatePiece = uint64_t(1) << 30;
// Up to here the library's call costs more than enciphering the blocks one
// after the other ourselves; beyond, its interleaved loop is the faster.
constexpr uint64_t kShortInput = 64;

enum Direction { kDecrypt = 0, kEncrypt = 1 };

// The contexts of one key that one thread at a time holds, one per
// direction, each made on the thread's first call in that direction.
struct ContextSet {
    EVP_CIPHER_CTX *context[2] = {nullptr, nullptr};
};

}  // namespace

// The cipher contexts carry the key schedules; the key bytes are kept to
// make more of them, one set per thread that uses the key.
struct CoreAesKey {
    // Never reused: a thread's cache tells keys apart by serial, so a key
    // made at a freed key's address never finds the freed key's contexts.
    uint64_t serial;
    uint32_t bits;
    uint8_t key[32];
    // Read only after creation: short inputs go to the processor's AES
    // instructions through these when it has them.
    CoreAesRounds rounds;
    const EVP_CIPHER *cipher;
    // Both guarded by the registry's mutex. `sets` owns every set made for
    // the key, held by a thread or idle; `idle` holds those no thread has.
    std::vector<ContextSet *> sets;
    std::vector<ContextSet *> idle;
};

namespace {

// The live keys by serial. A thread giving back a set it cached (when it
// evicts the entry or ends) finds its key here, or learns the key was
// destroyed and freed the set itself; the cache never reads a key through a
// pointer that may dangle. Taken only when a thread first uses a key, on
// evictions, thread ends, creation and destruction, never per datagram.
struct KeyRegistry {
    std::mutex mutex;
    uint64_t next_serial = 1;
    std::unordered_map<uint64_t, CoreAesKey *> live;
};

// Never destroyed: threads may give back sets during exit, after static
// destructors would have run.
KeyRegistry &key_registry()
{
    static KeyRegistry *registry = new KeyRegistry();
    return *registry;
}

EVP_CIPHER_CTX *make_context(const CoreAesKey *key, Direction direction)
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return nullptr;
    if (EVP_CipherInit_ex(context, key->cipher, nullptr, key->key, nullptr, direction) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

void free_set(ContextSet *set)
{
    EVP_CIPHER_CTX_free(set->context[kDecrypt]);
    EVP_CIPHER_CTX_free(set->context[kEncrypt]);
    delete set;
}

// An idle set of the key, or a new empty one; NULL when memory is short.
// The caller holds the key for the call, so it cannot be destroyed here.
ContextSet *adopt_set(CoreAesKey *key)
{
    KeyRegistry &registry = key_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!key->idle.empty()) {
        ContextSet *set = key->idle.back();
        key->idle.pop_back();
        return set;
    }
    auto *set = new (std::nothrow) ContextSet();
    if (set == nullptr) return nullptr;
    try {
        key->sets.push_back(set);
        key->idle.reserve(key->sets.size());
    } catch (const std::bad_alloc &) {
        if (!key->sets.empty() && key->sets.back() == set) key->sets.pop_back();
        delete set;
        return nullptr;
    }
    return set;
}

// Hands a set back to its key for the next thread, unless the key was
// destroyed, which freed the set already. `idle` was reserved for every set
// of the key, so the push does not allocate.
void give_back_set(uint64_t serial, ContextSet *set)
{
    KeyRegistry &registry = key_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.live.find(serial);
    if (found != registry.live.end()) found->second->idle.push_back(set);
}

// Each thread keeps the sets it holds in a small four-way table indexed by
// the key's serial: keys are numbered in creation order, so the keys of one
// session's streams land in different rows, and four ways keep keys whose
// serials share a row from evicting each other. A hit costs a few loads and
// no atomic instruction, which is what keeps a datagram near the cipher's
// own cost. Serial 0 marks an empty way.
constexpr unsigned kCacheRows = 64;
constexpr unsigned kCacheWays = 4;

struct CacheEntry {
    uint64_t serial;
    ContextSet *set;
};

// Plain data, so a hit needs no initialisation check.
thread_local CacheEntry t_cache[kCacheRows][kCacheWays];
// Set once the thread's cache was emptied at its end: calls made later (by
// other objects' thread-exit code) borrow a set for the call only.
thread_local bool t_cache_closed = false;

// Gives back every cached set when the thread ends. Constructed on the
// thread's first miss, which is when the table first holds a set.
struct CacheCloser {
    bool armed = false;
    ~CacheCloser()
    {
        t_cache_closed = true;
        for (auto &row : t_cache)
            for (CacheEntry &entry : row) {
                if (entry.serial != 0) give_back_set(entry.serial, entry.set);
                entry = CacheEntry{0, nullptr};
            }
    }
};
thread_local CacheCloser t_cache_closer;

// This thread's set for the key: from the table, or adopted on a miss, the
// row's least recently used entry given back. *cached false means the
// caller gives the set back after the call.
ContextSet *thread_set(CoreAesKey *key, bool *cached)
{
    CacheEntry *row = t_cache[key->serial % kCacheRows];
    *cached = true;
    unsigned way = 0;
    while (way < kCacheWays && row[way].serial != key->serial) ++way;
    CacheEntry entry;
    if (way < kCacheWays) {
        entry = row[way];
    } else {
        ContextSet *set = adopt_set(key);
        if (set == nullptr) return nullptr;
        if (t_cache_closed) {
            *cached = false;
            return set;
        }
        t_cache_closer.armed = true;
        way = kCacheWays - 1;
        if (row[way].serial != 0) give_back_set(row[way].serial, row[way].set);
        entry = CacheEntry{key->serial, set};
    }
    // Most recently used first: the inline path looks at the first way only.
    for (; way > 0; --way) row[way] = row[way - 1];
    row[0] = entry;
    return entry.set;
}

// A context whose update failed may hold a partial state; the next call
// makes a fresh one.
__attribute__((noinline)) CoreResult drop_failed_context(ContextSet *set, Direction direction)
{
    EVP_CIPHER_CTX_free(set->context[direction]);
    set->context[direction] = nullptr;
    return CORE_ERR;
}

// The whole run on this thread's set for the key: any way of the table or a
// miss, a context still to make, more than one update piece.
__attribute__((noinline)) CoreResult aes_run_slow(CoreAesKey *key, Direction direction, uint8_t *output,
                                                  const uint8_t *input, uint64_t length)
{
    bool cached = true;
    ContextSet *set = thread_set(key, &cached);
    if (set == nullptr) return CORE_ERR;
    EVP_CIPHER_CTX *&context = set->context[direction];
    if (context == nullptr) context = make_context(key, direction);
    CoreResult result = context != nullptr ? CORE_OK : CORE_ERR;
    // ECB without padding keeps no state between whole blocks, so a context
    // goes from one call to the next without being initialised again.
    for (uint64_t done = 0; result == CORE_OK && done < length;) {
        uint64_t piece = length - done < kUpdatePiece ? length - done : kUpdatePiece;
        int written = 0;
        if (EVP_CipherUpdate(context, output + done, &written, input + done, static_cast<int>(piece)) != 1 ||
            static_cast<uint64_t>(written) != piece)
            result = drop_failed_context(set, direction);
        done += piece;
    }
    if (!cached) give_back_set(key->serial, set);
    return result;
}

// The common case inline: the key in the first way of its row, its context
// made, one update. Anything else takes the slow path.
template <Direction direction>
inline CoreResult aes_run(CoreAesKey *key, uint8_t *output, const uint8_t *input, uint64_t length)
{
    if (key == nullptr || length % CORE_AES_BLOCK != 0) return CORE_ERR;
    if (length == 0) return CORE_OK;
    if (output == nullptr || input == nullptr) return CORE_ERR;
    if (length <= kShortInput && key->rounds.rounds != 0) {
        if (direction == kEncrypt) core_aes_rounds_encrypt(&key->rounds, output, input, length);
        else core_aes_rounds_decrypt(&key->rounds, output, input, length);
        return CORE_OK;
    }
    const CacheEntry &first = t_cache[key->serial % kCacheRows][0];
    if (first.serial != key->serial || length >= kUpdatePiece || first.set->context[direction] == nullptr)
        [[unlikely]] return aes_run_slow(key, direction, output, input, length);
    EVP_CIPHER_CTX *context = first.set->context[direction];
    int written = 0;
    const int ok = direction == kEncrypt
                       ? EVP_EncryptUpdate(context, output, &written, input, static_cast<int>(length))
                       : EVP_DecryptUpdate(context, output, &written, input, static_cast<int>(length));
    if (ok != 1 || static_cast<uint64_t>(written) != length) [[unlikely]]
        return drop_failed_context(first.set, direction);
    return CORE_OK;
}

const EVP_CIPHER *ecb_cipher(uint64_t key_length)
{
    switch (key_length) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
    }
}

}  // namespace

EVP_PKEY *core_rsa_generate(void)
{
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *exponent = BN_new();
    bool ok = context != nullptr && exponent != nullptr && BN_set_word(exponent, CORE_RSA_EXPONENT) == 1 &&
              EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(context, CORE_RSA_BITS) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) == 1 && EVP_PKEY_generate(context, &key) == 1;
    BN_free(exponent);
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        EVP_PKEY_free(key);
        core_log(CORE_LOG_ERROR, "crypto", "RSA-%d key generation failed", CORE_RSA_BITS);
        return nullptr;
    }
    return key;
}

struct CoreRsaJob {
    CoreThreadRecord *thread;  // NULL when the key was made by the beginner
    EVP_PKEY *key;             // written by the thread, read after its join
    std::atomic<bool> made{false};  // the key is written; the thread only returns after it
    CoreEvent madeEvent;             // signalled with `made`
};

namespace {

int rsa_job_run(void **args)
{
    auto *job = static_cast<CoreRsaJob *>(args[0]);
    job->key = core_rsa_generate();
    job->made.store(true);
    core_event_signal(&job->madeEvent);
    return 0;
}

}  // namespace

CoreRsaJob *core_rsa_generate_begin(void)
{
    auto *job = new (std::nothrow) CoreRsaJob{};
    if (job == nullptr) return nullptr;
    job->thread = core_thread_start(rsa_job_run, job, nullptr, "rsa-key");
    if (job->thread == nullptr) job->key = core_rsa_generate();
    return job;
}

EVP_PKEY *core_rsa_generate_end(CoreRsaJob **job_ptr)
{
    if (job_ptr == nullptr || *job_ptr == nullptr) return nullptr;
    CoreRsaJob *job = *job_ptr;
    *job_ptr = nullptr;
    // Finding a key is work of a random length, seconds of a starved
    // processor: the owner waits for the key itself, and the join that
    // follows waits only for the thread's return, which is slow only when
    // something is wrong. A join that could not wait (this thread is the
    // job's own, which no owner does) leaves the thread the job and its key.
    if (job->thread != nullptr) {
        while (!job->made.load()) core_event_wait(&job->madeEvent, 1000);
        if (core_thread_join(&job->thread) != 0) return nullptr;
    }
    EVP_PKEY *key = job->key;
    delete job;
    return key;
}

CoreResult core_rsa_encrypt(EVP_PKEY *key, uint8_t *output, uint64_t *output_length, const uint8_t *input,
                            uint64_t input_length)
{
    if (output_length == nullptr) return CORE_ERR;
    uint64_t capacity = *output_length;
    *output_length = 0;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return CORE_ERR;
    if (input_length == 0) return CORE_OK;
    if (output == nullptr || input == nullptr) return CORE_ERR;

    const int size = EVP_PKEY_get_size(key);
    if (size <= CORE_RSA_CHUNK_MARGIN) return CORE_ERR;
    const uint64_t block = static_cast<uint64_t>(size);
    const uint64_t chunk = block - CORE_RSA_CHUNK_MARGIN;
    const uint64_t chunks = input_length / chunk + (input_length % chunk != 0);
    if (chunks > capacity / block) return CORE_ERR;

    // A context per call: the key may be shared, its contexts may not.
    // OAEP keeps SHA-1 for both digests, which peers expect.
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = context != nullptr && EVP_PKEY_encrypt_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) == 1;
    for (uint64_t i = 0; ok && i < chunks; ++i) {
        uint64_t offset = i * chunk;
        uint64_t n = input_length - offset < chunk ? input_length - offset : chunk;
        size_t written = static_cast<size_t>(block);
        ok = EVP_PKEY_encrypt(context, output + i * block, &written, input + offset, static_cast<size_t>(n)) == 1 &&
             written == block;
    }
    EVP_PKEY_CTX_free(context);
    if (!ok) return CORE_ERR;
    *output_length = chunks * block;
    return CORE_OK;
}

namespace {

// libcrypto's upper bound on RSA moduli (OPENSSL_RSA_MAX_MODULUS_BITS):
// one recovered or decrypted block always fits this scratch.
constexpr int kMaxModulusBytes = 16384 / 8;

// Input bytes per signed block below the modulus size; PKCS#1 v1.5 needs
// 11, the rest is headroom that keeps pieces the same on every key size.
constexpr uint64_t kSignMargin = 16;

enum class RsaOp { kSign, kRecover, kDecrypt };

bool is_rsa(EVP_PKEY *key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// A context per call, as in core_rsa_encrypt: the key may be shared, its
// contexts may not.
EVP_PKEY_CTX *rsa_context(EVP_PKEY *key, RsaOp op)
{
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (context == nullptr) return nullptr;
    bool ok = false;
    switch (op) {
    case RsaOp::kSign:
        ok = EVP_PKEY_sign_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
        break;
    case RsaOp::kRecover:
        ok = EVP_PKEY_verify_recover_init(context) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
        break;
    case RsaOp::kDecrypt:
        ok = EVP_PKEY_decrypt_init(context) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) == 1;
        break;
    }
    if (!ok) {
        EVP_PKEY_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Recover or decrypt: whole blocks in, variable pieces out. Each block
// lands in a modulus-sized scratch first, so a peer's block can never make
// libcrypto write past the caller's buffer; only what fits is copied.
CoreResult rsa_open_blocks(EVP_PKEY *key, RsaOp op, uint8_t *output, uint64_t *output_length, const uint8_t *input,
                           uint64_t input_length)
{
    if (output_length == nullptr) return CORE_ERR;
    const uint64_t capacity = *output_length;
    *output_length = 0;
    if (!is_rsa(key)) return CORE_ERR;
    if (input_length == 0) return CORE_OK;
    const int size = EVP_PKEY_get_size(key);
    if (size <= 0 || size > kMaxModulusBytes || input == nullptr) return CORE_ERR;
    const uint64_t block = static_cast<uint64_t>(size);
    if (input_length % block != 0) return CORE_ERR;
    if (output == nullptr && capacity > 0) return CORE_ERR;

    EVP_PKEY_CTX *context = rsa_context(key, op);
    if (context == nullptr) return CORE_ERR;
    uint8_t scratch[kMaxModulusBytes];
    uint64_t done = 0;
    bool ok = true;
    for (uint64_t offset = 0; ok && offset < input_length; offset += block) {
        size_t written = sizeof(scratch);
        ok = (op == RsaOp::kRecover
                  ? EVP_PKEY_verify_recover(context, scratch, &written, input + offset, static_cast<size_t>(block))
                  : EVP_PKEY_decrypt(context, scratch, &written, input + offset, static_cast<size_t>(block))) == 1 &&
             written <= block && written <= capacity - done;
        if (ok && written > 0) {
            memcpy(output + done, scratch, written);
            done += written;
        }
    }
    OPENSSL_cleanse(scratch, sizeof(scratch));
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        if (op == RsaOp::kDecrypt && done > 0) OPENSSL_cleanse(output, static_cast<size_t>(done));
        return CORE_ERR;
    }
    *output_length = done;
    return CORE_OK;
}

}  // namespace

CoreResult core_rsa_sign(EVP_PKEY *key, uint8_t *output, uint64_t *output_length, const uint8_t *input,
                         uint64_t input_length)
{
    if (output_length == nullptr) return CORE_ERR;
    const uint64_t capacity = *output_length;
    *output_length = 0;
    if (!is_rsa(key)) return CORE_ERR;
    if (input_length == 0) return CORE_OK;
    if (output == nullptr || input == nullptr) return CORE_ERR;

    const int size = EVP_PKEY_get_size(key);
    if (size <= static_cast<int>(kSignMargin)) return CORE_ERR;
    const uint64_t block = static_cast<uint64_t>(size);
    const uint64_t chunk = block - kSignMargin;
    const uint64_t chunks = input_length / chunk + (input_length % chunk != 0);
    if (chunks > capacity / block) return CORE_ERR;

    EVP_PKEY_CTX *context = rsa_context(key, RsaOp::kSign);
    bool ok = context != nullptr;
    for (uint64_t i = 0; ok && i < chunks; ++i) {
        uint64_t offset = i * chunk;
        uint64_t n = input_length - offset < chunk ? input_length - offset : chunk;
        size_t written = static_cast<size_t>(block);
        ok = EVP_PKEY_sign(context, output + i * block, &written, input + offset, static_cast<size_t>(n)) == 1 &&
             written == block;
    }
    EVP_PKEY_CTX_free(context);
    if (!ok) return CORE_ERR;
    *output_length = chunks * block;
    return CORE_OK;
}

CoreResult core_rsa_recover(EVP_PKEY *key, uint8_t *output, uint64_t *output_length, const uint8_t *input,
                            uint64_t input_length)
{
    return rsa_open_blocks(key, RsaOp::kRecover, output, output_length, input, input_length);
}

CoreResult core_rsa_decrypt(EVP_PKEY *key, uint8_t *output, uint64_t *output_length, const uint8_t *input,
                            uint64_t input_length)
{
    return rsa_open_blocks(key, RsaOp::kDecrypt, output, output_length, input, input_length);
}

CoreResult core_rsa_public_to_der(EVP_PKEY *key, uint8_t *output, uint64_t *output_length)
{
    if (output_length == nullptr) return CORE_ERR;
    const uint64_t capacity = *output_length;
    *output_length = 0;
    if (!is_rsa(key) || output == nullptr) return CORE_ERR;
    // Measured first, so the encoder never writes into a buffer too small.
    const int length = i2d_PublicKey(key, nullptr);
    if (length <= 0 || static_cast<uint64_t>(length) > capacity) return CORE_ERR;
    unsigned char *cursor = output;
    if (i2d_PublicKey(key, &cursor) != length) return CORE_ERR;
    *output_length = static_cast<uint64_t>(length);
    return CORE_OK;
}

EVP_PKEY *core_rsa_public_from_der(const uint8_t *input, uint64_t input_length)
{
    if (input == nullptr || input_length == 0 || input_length > 0x7FFFFFFF) return nullptr;
    const unsigned char *cursor = input;
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(input_length));
}

CoreAesKey *core_aes_create(const uint8_t *key, uint64_t key_length)
{
    const EVP_CIPHER *cipher = ecb_cipher(key_length);
    if (cipher == nullptr || key == nullptr) return nullptr;
    auto *aes = new (std::nothrow) CoreAesKey();
    auto *set = new (std::nothrow) ContextSet();
    if (aes == nullptr || set == nullptr) {
        delete aes;
        delete set;
        return nullptr;
    }
    aes->bits = static_cast<uint32_t>(key_length * 8);
    memcpy(aes->key, key, static_cast<size_t>(key_length));
    core_aes_rounds_make(key, key_length, &aes->rounds);
    aes->cipher = cipher;
    // One context of each direction now, so a key that cannot be used at all
    // is refused here rather than on the first datagram; the first thread to
    // use the key takes them.
    bool ok = true;
    for (Direction direction : {kDecrypt, kEncrypt}) {
        set->context[direction] = make_context(aes, direction);
        ok = ok && set->context[direction] != nullptr;
    }
    KeyRegistry &registry = key_registry();
    if (ok) {
        try {
            std::lock_guard<std::mutex> lock(registry.mutex);
            aes->sets.push_back(set);
            aes->idle.push_back(set);
            aes->serial = registry.next_serial++;
            registry.live.emplace(aes->serial, aes);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        free_set(set);
        OPENSSL_cleanse(aes->key, sizeof(aes->key));
        delete aes;
        return nullptr;
    }
    return aes;
}

void core_aes_destroy(CoreAesKey **key)
{
    if (key == nullptr || *key == nullptr) return;
    CoreAesKey *aes = *key;
    std::vector<ContextSet *> sets;
    {
        // Once the key has left the registry no thread gives a set back to
        // it, so the sets other threads still have in their tables are
        // freed here and those entries are only ever dropped.
        KeyRegistry &registry = key_registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.live.erase(aes->serial);
        sets.swap(aes->sets);
    }
    for (ContextSet *set : sets) free_set(set);
    OPENSSL_cleanse(aes->key, sizeof(aes->key));
    OPENSSL_cleanse(&aes->rounds, sizeof(aes->rounds));
    delete aes;
    *key = nullptr;
}

CoreResult core_aes_encrypt(CoreAesKey *key, uint8_t *output, const uint8_t *input, uint64_t length)
{
    return aes_run<kEncrypt>(key, output, input, length);
}

CoreResult core_aes_decrypt(CoreAesKey *key, uint8_t *output, const uint8_t *input, uint64_t length)
{
    return aes_run<kDecrypt>(key, output, input, length);
}

CoreResult core_random_key(uint8_t *buffer, uint64_t length)
{
    if (buffer == nullptr || (length != 16 && length != 24 && length != 32)) return CORE_ERR;
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? CORE_OK : CORE_ERR;
}
