/*
 * Runs AES in ECB form with the processor's own instructions. A make call expands the key into two
 * tables, one per direction, and sets the round count last; the encrypt and decrypt calls share
 * one block loop that only reads those tables. They do not check for a round count of 0, so the
 * caller has to test it before using them.
 */
#include "core/aes_rounds.h"

#if defined(__x86_64__)

#include <immintrin.h>
#include <openssl/crypto.h>

// Lets these functions use the AES intrinsics without building the whole program for such
// processors, so they may run only after the check in core_aes_rounds_make.
#define CORE_AES_TARGET __attribute__((target("aes,sse2")))

namespace {

// One step of the key schedule: the previous round key's words folded
// into each other, then the word the key generation assist chose.
CORE_AES_TARGET inline __m128i fold(__m128i key, __m128i assist)
{
    // Three shift-and-XOR steps leave running XORs: words a, b, c, d become a, a^b, a^b^c,
    // a^b^c^d, lowest first.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// The assist takes its round constant as an immediate.
template <int rcon>
CORE_AES_TARGET inline __m128i next128(__m128i key)
{
    return fold(key, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, rcon), 0xff));
}

template <int rcon>
CORE_AES_TARGET inline void next256(__m128i *k, int i)
{
    // 0xff spreads the assist's top word, rotated and with the round constant; the odd key below
    // takes 0xaa, the word substituted only.
    k[i] = fold(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff));
    // The last call has i = 14, which completes the 15 keys; without the test it would write
    // k[15], past the array.
    if (i + 1 < 15) k[i + 1] = fold(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i], 0), 0xaa));
}

CORE_AES_TARGET void schedule(const uint8_t *key, uint64_t key_length, CoreAesRounds *out)
{
    __m128i k[15];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    int rounds = 0;
    if (key_length == 16) {
        rounds = 10;
        k[1] = next128<0x01>(k[0]);
        k[2] = next128<0x02>(k[1]);
        k[3] = next128<0x04>(k[2]);
        k[4] = next128<0x08>(k[3]);
        k[5] = next128<0x10>(k[4]);
        k[6] = next128<0x20>(k[5]);
        k[7] = next128<0x40>(k[6]);
        k[8] = next128<0x80>(k[7]);
        k[9] = next128<0x1b>(k[8]);
        k[10] = next128<0x36>(k[9]);
    } else {
        rounds = 14;
        k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
        next256<0x01>(k, 2);
        next256<0x02>(k, 4);
        next256<0x04>(k, 6);
        next256<0x08>(k, 8);
        next256<0x10>(k, 10);
        next256<0x20>(k, 12);
        next256<0x40>(k, 14);
    }
    // Decryption runs the rounds backwards with the inner keys mixed.
    for (int i = 0; i <= rounds; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i *>(out->encrypt[i]), k[i]);
        // With 10 rounds decrypt[0] is k[10] and decrypt[10] is k[0], both unmixed, because the
        // first XOR and aesdeclast take plain round keys.
        const __m128i back = k[rounds - i];
        _mm_store_si128(reinterpret_cast<__m128i *>(out->decrypt[i]),
                        i == 0 || i == rounds ? back : _mm_aesimc_si128(back));
    }
    // A plain clearing loop would be dropped as a dead store.
    OPENSSL_cleanse(k, sizeof(k));
    out->rounds = rounds;
}

template <bool forward>
CORE_AES_TARGET void run(const CoreAesRounds *r, uint8_t *output, const uint8_t *input, uint64_t length)
{
    const uint8_t(*keys)[16] = forward ? r->encrypt : r->decrypt;
    const int rounds = r->rounds;
    // A block is loaded whole before its result is stored, so output may equal input. A length of
    // 20 would make a second pass that touches bytes 16 to 31.
    for (uint64_t at = 0; at < length; at += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(input + at));
        block = _mm_xor_si128(block, _mm_load_si128(reinterpret_cast<const __m128i *>(keys[0])));
        for (int i = 1; i < rounds; ++i) {
            const __m128i key = _mm_load_si128(reinterpret_cast<const __m128i *>(keys[i]));
            block = forward ? _mm_aesenc_si128(block, key) : _mm_aesdec_si128(block, key);
        }
        const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i *>(keys[rounds]));
        block = forward ? _mm_aesenclast_si128(block, last) : _mm_aesdeclast_si128(block, last);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(output + at), block);
    }
}

}  // namespace

void core_aes_rounds_make(const uint8_t *key, uint64_t key_length, CoreAesRounds *out)
{
    out->rounds = 0;
    if ((key_length != 16 && key_length != 32) || !__builtin_cpu_supports("aes")) return;
    schedule(key, key_length, out);
}

void core_aes_rounds_encrypt(const CoreAesRounds *rounds, uint8_t *output, const uint8_t *input, uint64_t length)
{
    run<true>(rounds, output, input, length);
}

void core_aes_rounds_decrypt(const CoreAesRounds *rounds, uint8_t *output, const uint8_t *input, uint64_t length)
{
    run<false>(rounds, output, input, length);
}

#else

// A count of 0 sends callers elsewhere; the two empty functions leave output untouched.
void core_aes_rounds_make(const uint8_t *, uint64_t, CoreAesRounds *out) { out->rounds = 0; }
void core_aes_rounds_encrypt(const CoreAesRounds *, uint8_t *, const uint8_t *, uint64_t) {}
void core_aes_rounds_decrypt(const CoreAesRounds *, uint8_t *, const uint8_t *, uint64_t) {}

#endif
