/*
 * Checks AES block encryption, RSA operations and random key creation against published vectors,
 * the openssl command and bare OpenSSL calls. The helpers at the top make repeatable random data
 * and pass files to the command through a scratch folder. The AES tests also share one key between
 * threads, and destroy a key while another thread still has contexts for it. The RSA tests use one
 * key pair made for the suite, and look at block sizes, capacities and refused input. Tests that
 * need the openssl command are skipped where it cannot be run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "core/crypto.h"
#include "core/random.h"
#include "wait.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time and drops an odd last digit. Writing the limit as i + 1 keeps the
// unsigned comparison right for an empty string, where size() - 1 would wrap.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t *bytes, size_t n)
{
    std::string s;
    // Two digits and the terminator snprintf writes.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        s += two;
    }
    return s;
}

// The same seed and length give the same bytes on each run, so a failure can be repeated.
Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// A scratch folder for files handed to the openssl command; removed with
// everything in it.
struct TempDir {
    std::string path;
    // If the folder cannot be made, path stays empty. Tests assert on that before they build file
    // names, since file("in") would otherwise give "/in".
    TempDir()
    {
        char name[] = "/tmp/veltrana-crypto-XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~TempDir()
    {
        // Runs on early returns from a failed ASSERT too, so a test needs no cleanup of its own.
        if (!path.empty()) system(("rm -rf " + path).c_str());
    }
    std::string file(const char *leaf) const { return path + "/" + leaf; }
};

bool write_file(const std::string &path, const uint8_t *data, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(data, 1, n, f) == n;
    // fclose stands first so that the file is closed after a short write as well. Its result
    // counts because buffered data may fail to reach the file until then.
    return fclose(f) == 0 && ok;
}

// A file that cannot be opened gives an empty result, the same as an empty file. The callers
// compare with non-empty data, so a missing output still fails the test.
Bytes read_file(const std::string &path)
{
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), f)) > 0;) out.insert(out.end(), chunk, chunk + got);
    fclose(f);
    return out;
}

bool openssl_available() { return system("openssl version >/dev/null 2>&1") == 0; }

// FIPS-197 Appendix C: the same plaintext under the three key sizes.
TEST(Aes, Fips197AppendixC)
{
    const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
    const struct {
        const char *key;
        const char *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto &c : cases) {
        Bytes key = from_hex(c.key);
        CoreAesKey *aes = core_aes_create(key.data(), key.size());
        ASSERT_NE(aes, nullptr) << key.size();
        // Three blocks, so a loop that handles only the first block shows.
        Bytes in;
        for (int i = 0; i < 3; ++i) in.insert(in.end(), plain.begin(), plain.end());
        Bytes out(in.size());
        ASSERT_EQ(core_aes_encrypt(aes, out.data(), in.data(), in.size()), CORE_OK);
        // Blocks are enciphered independently of each other, so three equal plaintext blocks must
        // give the same ciphertext three times.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(to_hex(out.data() + 16 * i, 16), c.cipher) << key.size();

        // Source and destination are the same buffer here, which the decryption has to allow.
        Bytes same = out;  // in place
        ASSERT_EQ(core_aes_decrypt(aes, same.data(), same.data(), same.size()), CORE_OK);
        EXPECT_EQ(same, in) << key.size();
        core_aes_destroy(&aes);
        EXPECT_EQ(aes, nullptr);
    }
}

TEST(Aes, MatchesOpensslEncOnRandomData)
{
    if (!openssl_available()) GTEST_SKIP() << "openssl command not available";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (size_t key_size : {16u, 24u, 32u}) {
        // The key size doubles as the seed, so the three keys differ in content as well as in
        // length.
        Bytes key = random_bytes(key_size, static_cast<uint32_t>(key_size));
        Bytes in = random_bytes(1440, 99);
        ASSERT_TRUE(write_file(dir.file("in"), in.data(), in.size()));
        // With -nopad the command adds no padding block, so its output is 1440 bytes like ours and
        // can be compared whole.
        std::string command = "openssl enc -aes-" + std::to_string(key_size * 8) + "-ecb -nopad -K " +
                              to_hex(key.data(), key.size()) + " -in " + dir.file("in") + " -out " + dir.file("out");
        ASSERT_EQ(system(command.c_str()), 0) << command;

        CoreAesKey *aes = core_aes_create(key.data(), key.size());
        ASSERT_NE(aes, nullptr);
        Bytes out(in.size());
        ASSERT_EQ(core_aes_encrypt(aes, out.data(), in.data(), in.size()), CORE_OK);
        EXPECT_EQ(out, read_file(dir.file("out"))) << key_size;
        core_aes_destroy(&aes);
    }
}

TEST(Aes, RefusesBadKeyAndDataLengths)
{
    uint8_t key[40] = {};
    // Key lengths of 16, 24 and 32 bytes are accepted in the other tests; these lie below, between
    // and above them.
    for (uint64_t n : {0u, 15u, 20u, 40u}) EXPECT_EQ(core_aes_create(key, n), nullptr) << n;

    CoreAesKey *aes = core_aes_create(key, 16);
    ASSERT_NE(aes, nullptr);
    uint8_t in[48] = {};
    uint8_t out[48];
    // The fill shows whether a refused call wrote anything. 33 bytes are two whole blocks and one
    // byte over, so the length must be checked before the first block is written.
    memset(out, 0x5A, sizeof(out));
    EXPECT_EQ(core_aes_encrypt(aes, out, in, 33), CORE_ERR);
    EXPECT_EQ(core_aes_decrypt(aes, out, in, 17), CORE_ERR);
    for (uint8_t b : out) ASSERT_EQ(b, 0x5A) << "a refused length wrote output";
    // No data is a valid length: zero is a multiple of the block size, and the call succeeds.
    EXPECT_EQ(core_aes_encrypt(aes, out, in, 0), CORE_OK);
    EXPECT_EQ(core_aes_encrypt(nullptr, out, in, 16), CORE_ERR);
    core_aes_destroy(&aes);
    core_aes_destroy(&aes);  // cleared pointer: nothing to do
}

// One key sealing and opening datagrams on several threads at once, each
// thread with contexts of its own for it. Any sharing of a cipher context
// shows as wrong bytes or, under ThreadSanitizer, as a race.
TEST(Aes, OneKeySharedByManyThreads)
{
    Bytes key = random_bytes(32, 5);
    CoreAesKey *aes = core_aes_create(key.data(), key.size());
    ASSERT_NE(aes, nullptr);
    const Bytes plain = random_bytes(1440, 6);
    // Worked out on this thread before the others start, then only read by them, so it needs no
    // lock.
    Bytes expected(plain.size());
    ASSERT_EQ(core_aes_encrypt(aes, expected.data(), plain.data(), plain.size()), CORE_OK);

    std::vector<std::thread> threads;
    // Each thread counts in an element of its own and the vector is not resized while they run.
    // The counts are read after the joins.
    std::vector<int> failures(12, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            Bytes buffer(plain.size());
            for (int i = 0; i < 300; ++i) {
                if (core_aes_encrypt(aes, buffer.data(), plain.data(), plain.size()) != CORE_OK || buffer != expected)
                    ++failures[t];
                // Decrypts in place what the line above left in buffer, so both directions run on
                // the shared key in each round.
                if (core_aes_decrypt(aes, buffer.data(), buffer.data(), buffer.size()) != CORE_OK || buffer != plain)
                    ++failures[t];
            }
        });
    }
    for (auto &t : threads) t.join();
    for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    core_aes_destroy(&aes);
}

// Each 16-byte block under a bare library context: what any key's
// ciphertext must be, whichever contexts the wrapper keeps.
Bytes evp_ecb_encrypt(const Bytes &key, const Bytes &plain)
{
    // A size other than 16 or 24 falls through to AES-256, which reads 32 key bytes, so callers
    // must pass one of the three valid sizes.
    const EVP_CIPHER *cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    Bytes out(plain.size());
    int written = 0;
    // The chain stops at the first failure and the context is freed either way. With padding off
    // and whole blocks as input, the update call delivers the full output, so no final call is
    // needed. A failure returns an empty result, which cannot equal real ciphertext.
    const bool ok = context != nullptr && EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                    EVP_EncryptUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok ? out : Bytes();
}

// Short inputs (a datagram's header) and long ones take different roads to
// the cipher: every length, under every key size, must give the library's
// bytes and decipher back, into another buffer and in place.
TEST(Aes, EveryLengthMatchesTheBareCipher)
{
    for (size_t key_size : {16u, 24u, 32u}) {
        const Bytes key = random_bytes(key_size, static_cast<uint32_t>(key_size) + 7);
        CoreAesKey *aes = core_aes_create(key.data(), key.size());
        ASSERT_NE(aes, nullptr);
        for (size_t length = 16; length <= 160; length += 16) {
            // Adds the key size and length to failure messages from this round, as the checks
            // below do not print them.
            SCOPED_TRACE("key " + std::to_string(key_size) + ", " + std::to_string(length) + " bytes");
            const Bytes plain = random_bytes(length, static_cast<uint32_t>(length));
            Bytes out(length);
            ASSERT_EQ(core_aes_encrypt(aes, out.data(), plain.data(), length), CORE_OK);
            EXPECT_EQ(out, evp_ecb_encrypt(key, plain));
            Bytes back(length);
            ASSERT_EQ(core_aes_decrypt(aes, back.data(), out.data(), length), CORE_OK);
            EXPECT_EQ(back, plain);
            // back holds the plaintext again after the check above, so this enciphers it in place,
            // and the next call deciphers it in place.
            ASSERT_EQ(core_aes_encrypt(aes, back.data(), back.data(), length), CORE_OK);
            EXPECT_EQ(back, out);
            ASSERT_EQ(core_aes_decrypt(aes, back.data(), back.data(), length), CORE_OK);
            EXPECT_EQ(back, plain);
        }
        core_aes_destroy(&aes);
    }
}

// A thread keeps the contexts of a key it used; the key is destroyed and a
// new one made, where the allocator allows at the same address, while the
// thread still has the old key's contexts in its table. The thread must
// encrypt under the new key, and neither its later calls nor its end may
// touch the freed contexts (ASan, LeakSanitizer and ThreadSanitizer watch
// the memory; the bytes show a context handed to the wrong key).
TEST(Aes, KeyDestroyedWhileAnotherThreadKeepsItsContexts)
{
    const Bytes plain = random_bytes(1440, 7);
    // The second row moves from a 32-byte to a 16-byte key, so a context left over from the first
    // key would also have the wrong cipher.
    const struct {
        const char *what;
        size_t first_size, second_size;
    } rows[] = {
        {"same key size", 16, 16},
        {"other key size", 32, 16},
    };
    for (const auto &row : rows) {
        const Bytes first_key = random_bytes(row.first_size, 8), second_key = random_bytes(row.second_size, 9);
        const Bytes first_expected = evp_ecb_encrypt(first_key, plain);
        const Bytes second_expected = evp_ecb_encrypt(second_key, plain);
        ASSERT_FALSE(first_expected.empty());
        ASSERT_FALSE(second_expected.empty());
        CoreAesKey *first = core_aes_create(first_key.data(), first_key.size());
        ASSERT_NE(first, nullptr);
        // Kept for the failure message, since destroying the key clears the pointer.
        const void *first_address = first;

        CoreAesKey *second = nullptr;
        // The latches fix the order: the thread uses the first key, this thread swaps the keys,
        // then the thread uses the second. They also make it sound for the thread to read second
        // without a lock.
        Latch used, replaced;
        Bytes first_out(plain.size()), second_out(plain.size()), second_back(plain.size());
        // The results start as errors, so a step the thread did not reach cannot pass for a
        // success.
        CoreResult first_result = CORE_ERR, second_result = CORE_ERR, back_result = CORE_ERR;
        std::thread user([&] {
            first_result = core_aes_encrypt(first, first_out.data(), plain.data(), plain.size());
            used.count_down();
            if (!replaced.wait()) return;
            second_result = core_aes_encrypt(second, second_out.data(), plain.data(), plain.size());
            back_result = core_aes_decrypt(second, second_back.data(), second_out.data(), second_out.size());
            // The thread ends with the destroyed key's entry still in its
            // table and gives the live key's contexts back.
        });
        const bool first_used = used.wait();
        // If the wait failed, the thread may still be using the first key, so it is left alone
        // until after the join.
        if (first_used) {
            core_aes_destroy(&first);
            second = core_aes_create(second_key.data(), second_key.size());
        }
        // Counted down on both paths, so the thread stops waiting and join can return.
        replaced.count_down();
        user.join();
        // Frees the first key if the swap was left out. After a swap the pointer is already null
        // and nothing happens.
        core_aes_destroy(&first);
        // The assertions wait until after the join: a failed ASSERT returns from the function, and
        // destroying a thread that was not joined ends the program.
        ASSERT_TRUE(first_used);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first_result, CORE_OK) << row.what;
        EXPECT_EQ(first_out, first_expected) << row.what;
        EXPECT_EQ(second_result, CORE_OK) << row.what;
        EXPECT_EQ(second_out, second_expected) << row.what << (static_cast<void *>(second) == first_address
                                                                    ? " (new key at the old key's address)"
                                                                    : "");
        EXPECT_EQ(back_result, CORE_OK) << row.what;
        EXPECT_EQ(second_back, plain) << row.what;

        // The contexts the ended thread gave back serve this thread too.
        Bytes again(plain.size());
        EXPECT_EQ(core_aes_encrypt(second, again.data(), plain.data(), plain.size()), CORE_OK);
        EXPECT_EQ(again, second_expected) << row.what;
        core_aes_destroy(&second);
    }
}

// One thread going through more keys than its table holds, so that keys
// whose serials share a row evict each other and each later call finds its
// contexts again or takes back those it gave the key. Every call must
// encipher under its own key.
TEST(Aes, MoreKeysThanOneThreadKeepsContextsFor)
{
    const Bytes plain = random_bytes(64, 10);
    std::vector<CoreAesKey *> keys;
    std::vector<Bytes> expected;
    // This makes 321 live keys. Even ones have 16 bytes and odd ones 32, so both cipher sizes are
    // mixed, and the seed 100 + i gives each its own bytes.
    for (uint32_t i = 0; i < 5 * 64 + 1; ++i) {
        const Bytes key = random_bytes(i % 2 == 0 ? 16 : 32, 100 + i);
        keys.push_back(core_aes_create(key.data(), key.size()));
        ASSERT_NE(keys.back(), nullptr);
        expected.push_back(evp_ecb_encrypt(key, plain));
    }
    // The second pass returns to keys whose contexts the first pass may have pushed out.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < keys.size(); ++i) {
            Bytes out(plain.size());
            ASSERT_EQ(core_aes_encrypt(keys[i], out.data(), plain.data(), plain.size()), CORE_OK);
            ASSERT_EQ(out, expected[i]) << "key " << i << ", pass " << pass;
        }
    // The reference lets destroy clear the pointer held in the vector, not a copy of it.
    for (CoreAesKey *&key : keys) core_aes_destroy(&key);
}

// Holds one key pair for the whole suite, because generating one is slow. The tests treat it as
// read-only, and each first asserts that it is not null, so a failed generation is reported there.
class Rsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() { key_ = core_rsa_generate(); }
    static void TearDownTestSuite()
    {
        // EVP_PKEY_free accepts null, so this also works when no key was generated.
        EVP_PKEY_free(key_);
        key_ = nullptr;
    }
    static EVP_PKEY *key_;
};
EVP_PKEY *Rsa::key_ = nullptr;

TEST_F(Rsa, GeneratesA2048BitKeyWithExponent65537)
{
    ASSERT_NE(key_, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key_), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key_), 2048);
    // With a null pointer passed in, OpenSSL allocates the number, and the test has to free it.
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
}

TEST_F(Rsa, OutputSizeAndCapacity)
{
    ASSERT_NE(key_, nullptr);
    // Input is cut into chunks of 208 bytes and each makes 256 bytes of output. 300 bytes are
    // chunks of 208 and 92, so 512 bytes; 209 bytes need 512 as well and do not fit in 256.
    const struct {
        const char *purpose;
        uint64_t input;
        uint64_t capacity;
        CoreResult result;
        uint64_t written;
    } cases[] = {
        {"two full chunks need exactly 512 bytes", 416, 512, CORE_OK, 512},
        {"one byte short of room", 416, 511, CORE_ERR, 0},
        {"a shorter last chunk still makes a whole block", 300, 600, CORE_OK, 512},
        {"one chunk", 208, 256, CORE_OK, 256},
        {"one byte over a chunk needs a second block", 209, 256, CORE_ERR, 0},
        {"empty input writes nothing", 0, 0, CORE_OK, 0},
    };
    Bytes in = random_bytes(416, 1);
    for (const auto &c : cases) {
        // The extra byte past the stated capacity is a guard. It also gives the zero-capacity case
        // a real buffer.
        Bytes out(c.capacity + 1, 0xA5);
        // length goes in as the capacity and comes back as the bytes written, which is 0 after a
        // refusal.
        uint64_t length = c.capacity;
        EXPECT_EQ(core_rsa_encrypt(key_, out.data(), &length, in.data(), c.input), c.result) << c.purpose;
        EXPECT_EQ(length, c.written) << c.purpose;
        EXPECT_EQ(out[c.capacity], 0xA5) << c.purpose << ": wrote past the capacity";
    }
}

// Each 256-byte block must open with a standard OAEP decryption (SHA-1,
// MGF1-SHA-1 are the command's defaults) to its 208-byte chunk of input.
TEST_F(Rsa, EachBlockDecryptsWithOpensslPkeyutl)
{
    ASSERT_NE(key_, nullptr);
    if (!openssl_available()) GTEST_SKIP() << "openssl command not available";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    FILE *pem = fopen(dir.file("key.pem").c_str(), "w");
    ASSERT_NE(pem, nullptr);
    ASSERT_EQ(PEM_write_PrivateKey(pem, key_, nullptr, nullptr, 0, nullptr, nullptr), 1);
    // Closing the file flushes it, so the openssl process can read the whole key.
    fclose(pem);

    const Bytes in = random_bytes(500, 2);  // chunks of 208, 208 and 84 bytes
    Bytes out(3 * 256);
    uint64_t length = out.size();
    ASSERT_EQ(core_rsa_encrypt(key_, out.data(), &length, in.data(), in.size()), CORE_OK);
    ASSERT_EQ(length, 768u);
    // Each block is opened by itself in a separate command, which works because no block depends
    // on the one before.
    for (size_t block = 0; block < 3; ++block) {
        ASSERT_TRUE(write_file(dir.file("block"), out.data() + 256 * block, 256));
        std::string command = "openssl pkeyutl -decrypt -inkey " + dir.file("key.pem") +
                              " -pkeyopt rsa_padding_mode:oaep -in " + dir.file("block") + " -out " + dir.file("plain");
        ASSERT_EQ(system(command.c_str()), 0) << command;
        size_t start = 208 * block;
        // For the last block start is 416, so the smaller value is the 84 bytes that are left.
        size_t n = std::min<size_t>(208, in.size() - start);
        EXPECT_EQ(read_file(dir.file("plain")), Bytes(in.begin() + static_cast<long>(start),
                                                      in.begin() + static_cast<long>(start + n)))
            << "block " << block;
    }
}

// Sign, recover and decrypt: block rules and capacities. A recovered or
// decrypted block comes from a peer, so no outcome may write past the
// capacity the caller gave.
TEST_F(Rsa, SignRecoverDecryptBlocksAndCapacity)
{
    ASSERT_NE(key_, nullptr);
    const Bytes part = random_bytes(300, 3);
    Bytes signature(512);
    uint64_t signature_length = signature.size();
    // 300 bytes sign in pieces of 240 and 60: two blocks.
    ASSERT_EQ(core_rsa_sign(key_, signature.data(), &signature_length, part.data(), part.size()), CORE_OK);
    ASSERT_EQ(signature_length, 512u);
    // Two blocks need 512 bytes. With room for one, the call fails and reports 0 rather than the
    // block that would fit.
    Bytes short_room(256);
    uint64_t short_length = short_room.size();
    EXPECT_EQ(core_rsa_sign(key_, short_room.data(), &short_length, part.data(), part.size()), CORE_ERR);
    EXPECT_EQ(short_length, 0u);

    Bytes cipher(256);
    uint64_t cipher_length = cipher.size();
    ASSERT_EQ(core_rsa_encrypt(key_, cipher.data(), &cipher_length, part.data(), 136), CORE_OK);
    // The changed bit lies in the first of the two blocks. The second is intact, yet the whole
    // call must fail and report nothing written.
    Bytes flipped = signature;
    flipped[100] ^= 0x01;

    using Op = CoreResult (*)(EVP_PKEY *, uint8_t *, uint64_t *, const uint8_t *, uint64_t);
    // The operations share one signature, so a single table can drive them. With 299 bytes of room
    // the first piece of 240 fits but the next 60 do not, and the result is an error with length
    // 0. Input lengths 255 and 257 are not multiples of the 256-byte block.
    const struct {
        const char *purpose;
        Op op;
        const Bytes *input;
        uint64_t input_length;
        uint64_t capacity;
        CoreResult result;
        uint64_t written;
    } cases[] = {
        {"both signed pieces come back in order", core_rsa_recover, &signature, 512, 300, CORE_OK, 300},
        {"one byte short of the recovered total", core_rsa_recover, &signature, 512, 299, CORE_ERR, 0},
        {"a part of a block is refused", core_rsa_recover, &signature, 255, 300, CORE_ERR, 0},
        {"a block and a byte are refused", core_rsa_recover, &signature, 257, 300, CORE_ERR, 0},
        {"a flipped signature byte does not verify", core_rsa_recover, &flipped, 512, 300, CORE_ERR, 0},
        {"the OAEP block opens to its plaintext", core_rsa_decrypt, &cipher, 256, 136, CORE_OK, 136},
        {"plaintext one byte over the capacity", core_rsa_decrypt, &cipher, 256, 135, CORE_ERR, 0},
        {"a signature is no OAEP block", core_rsa_decrypt, &signature, 256, 256, CORE_ERR, 0},
        {"empty input opens to nothing", core_rsa_decrypt, &cipher, 0, 0, CORE_OK, 0},
    };
    for (const auto &c : cases) {
        Bytes out(c.capacity + 1, 0xA5);
        uint64_t length = c.capacity;
        EXPECT_EQ(c.op(key_, out.data(), &length, c.input->data(), c.input_length), c.result) << c.purpose;
        EXPECT_EQ(length, c.written) << c.purpose;
        EXPECT_EQ(out[c.capacity], 0xA5) << c.purpose << ": wrote past the capacity";
        if (c.result == CORE_OK) {
            // One comparison serves each successful row: the signature covers all 300 bytes of
            // part, the cipher its first 136, and the empty row compares nothing.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(c.written), part.begin())) << c.purpose;
        }
    }
}

TEST_F(Rsa, PublicKeyDerRoundTripAndRefusals)
{
    ASSERT_NE(key_, nullptr);
    // The DER size is fixed for this kind of key: 4 bytes of SEQUENCE header, 4 + 257 for the
    // modulus with its leading zero, and 2 + 3 for the exponent 65537, together 270.
    Bytes der(270);
    uint64_t length = der.size() - 1;
    EXPECT_EQ(core_rsa_public_to_der(key_, der.data(), &length), CORE_ERR) << "269 bytes of room";
    // length is both input and output, so the room is set again after the refused call.
    length = der.size();
    ASSERT_EQ(core_rsa_public_to_der(key_, der.data(), &length), CORE_OK);
    ASSERT_EQ(length, 270u);
    EXPECT_EQ(der[0], 0x30) << "a SEQUENCE of modulus and exponent";

    Bytes padded = der;
    padded.resize(300, 0);
    EVP_PKEY *back = core_rsa_public_from_der(padded.data(), padded.size());
    ASSERT_NE(back, nullptr) << "bytes after the encoding are ignored";
    EXPECT_EQ(EVP_PKEY_eq(back, key_), 1);
    EVP_PKEY_free(back);

    Bytes bad_tag = der;
    bad_tag[0] = 0x31;
    // The rows hold pointers to avoid copying the buffers. The uint64_t casts give the tuples one
    // common type, which the braced list needs.
    for (const auto &[purpose, bytes, n] : {std::tuple{"cut short", &der, uint64_t(269)},
                                           std::tuple{"wrong outer tag", &bad_tag, uint64_t(270)},
                                           std::tuple{"nothing", &der, uint64_t(0)}}) {
        EVP_PKEY *key = core_rsa_public_from_der(bytes->data(), n);
        EXPECT_EQ(key, nullptr) << purpose;
        // Frees a key that was returned against expectation; for the expected null it does
        // nothing.
        EVP_PKEY_free(key);
    }
}

int constant_rand(void *) { return 0x1234; }

TEST(RandomKey, LengthsAndSource)
{
    uint8_t buffer[33];
    // 33 is one more than the longest key, and the buffer is large enough for it, so the refusal
    // comes from the length rule alone.
    for (uint64_t n : {0u, 8u, 20u, 33u}) EXPECT_EQ(core_random_key(buffer, n), CORE_ERR) << n;

    // Keys must not come from the per-thread generator: with it stuck on one
    // value, two keys still differ.
    core_rand_set_hook(constant_rand, nullptr);
    for (uint64_t n : {16u, 24u, 32u}) {
        uint8_t a[32] = {}, b[32] = {};
        EXPECT_EQ(core_random_key(a, n), CORE_OK) << n;
        EXPECT_EQ(core_random_key(b, n), CORE_OK) << n;
        EXPECT_NE(memcmp(a, b, n), 0) << n;
        uint8_t zero[32] = {};
        // Catches a call that reports success but leaves the buffer as it was. Random bytes being
        // zero throughout is too unlikely to matter, even for 16 of them.
        EXPECT_NE(memcmp(a, zero, n), 0) << n;
    }
    // Puts the normal generator back, so that tests run later do not draw the constant.
    core_rand_set_hook(nullptr, nullptr);
}

}  // namespace
