// The processor's own AES instructions for inputs of a few blocks, used by
// crypto.cpp beside libcrypto: for a stream datagram's 32-byte header the
// library's call costs several times the enciphering itself. The round keys
// are made once with the key and only read after, so any number of threads
// may use them at once.
#pragma once

#include <cstdint>

struct CoreAesRounds {
    // 0 when the processor has no AES instructions or the key length has no
    // schedule here (24 bytes): the caller goes to libcrypto.
    int rounds = 0;
    alignas(16) uint8_t encrypt[15][16];
    alignas(16) uint8_t decrypt[15][16];
};

// Fills `out` for a 16- or 32-byte key when the processor can; else leaves
// out->rounds at 0.
void core_aes_rounds_make(const uint8_t *key, uint64_t key_length, CoreAesRounds *out);

// Each 16-byte block of `input` on its own (ECB) into `output`, which may be
// the same buffer. `length` is a multiple of 16; `rounds` was made.
void core_aes_rounds_encrypt(const CoreAesRounds *rounds, uint8_t *output, const uint8_t *input, uint64_t length);
void core_aes_rounds_decrypt(const CoreAesRounds *rounds, uint8_t *output, const uint8_t *input, uint64_t length);
