/*
 * Builds and verifies the signed blocks by which nodes prove who they are. An identity is 32 bytes
 * made from an address, a seed table entry, a constant and the user id; its hash also mixes in the
 * system name. Signing packs that hash and the masked user id into a 72-byte part, signs it with
 * the node's RSA key and stores the public key beside the signature. Verification runs the path
 * backwards: it recovers the part with the enclosed key, then tries the seed entries until one
 * reproduces the claimed hash. The key then passes to the peer record, whose owner must clear it.
 */
#include "flowmesh/netcrypto/identity.h"

#include <atomic>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/sha256.h"
#include "core/system.h"
#include "flowmesh/netcrypto/key_material.h"

static_assert(NETCRYPTO_BLOCK_SIGNATURE_OFFSET + NETCRYPTO_RSA_SIZE == NETCRYPTO_BLOCK_KEY_OFFSET &&
                  NETCRYPTO_BLOCK_KEY_OFFSET + NETCRYPTO_BLOCK_KEY_SIZE == NETCRYPTO_IDENTITY_BLOCK_SIZE,
              "signature and key fill the block");
// With 32 entries, counter 4294967295 falls on index 31 and the wrap to 0 on index 0, so the
// sequence continues without a jump.
static_assert(NETCRYPTO_SEED_ENTRIES == 32, "the cursor wraps with the u32 counter only for a power of two");

namespace {

// Keys the block cannot carry are refused before any operation on them: a
// bigger modulus would recover and decrypt into pieces the fixed fields
// cannot hold, a smaller one would make the signature field lie.
bool is_rsa2048(EVP_PKEY *key)
{
    // The null test must come first because the later calls read the key. The size is the
    // signature length in bytes: 2048 bits give 256.
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) == NETCRYPTO_RSA_BITS &&
           EVP_PKEY_get_size(key) == NETCRYPTO_RSA_SIZE;
}

bool has_private_half(EVP_PKEY *key)
{
    // Starting from null makes OpenSSL allocate the number, so it is ours to release.
    // BN_clear_free wipes the private exponent before freeing it and accepts null when the lookup
    // failed.
    BIGNUM *d = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
    BN_clear_free(d);
    return ok;
}

// Stands in for the source address when a direct block is verified, so such a claim does not
// depend on where the datagram came from.
CoreUdpAddr placeholder_address()
{
    CoreUdpAddr address;
    address.address = NETCRYPTO_PLACEHOLDER_IPV4;
    address.port = NETCRYPTO_PLACEHOLDER_PORT;
    return address;
}

}  // namespace

int netcrypto_seed_index_take(void)
{
    return core_identity_seed_index_take();
}

CoreResult netcrypto_check_own_key(EVP_PKEY *key)
{
    return is_rsa2048(key) && has_private_half(key) ? CORE_OK : CORE_ERR_INVALID;
}

// Lays the fields out without separators: address at 0, port at 4, seed entry at 6, constant at
// 12, folded user id at 16. Sender and verifier both build the bytes here, so a changed offset
// changes every hash.
void netcrypto_node_identity(const CoreUdpAddr *address, const uint8_t *seed_entry, const CoreName *user_id,
                             uint8_t out[NETCRYPTO_IDENTITY_SIZE])
{
    memcpy(out, &address->address, 4);
    memcpy(out + 4, &address->port, 2);
    memcpy(out + 6, seed_entry, NETCRYPTO_SEED_ENTRY_SIZE);
    memcpy(out + 12, netcrypto_key_material()->identity_constant, NETCRYPTO_IDENTITY_CONSTANT_SIZE);
    // Folds the 32-byte user id into 16 bytes by XOR: out[16] is key[0] ^ key[16], and out[31] is
    // key[15] ^ key[31]. The id cannot be read back from the result, which is why the signed part
    // carries it whole.
    for (int i = 0; i < 16; ++i) out[16 + i] = user_id->key[i] ^ user_id->key[16 + i];
}

void netcrypto_identity_hash(const uint8_t identity[NETCRYPTO_IDENTITY_SIZE], const CoreName *system_name,
                             uint8_t out[NETCRYPTO_IDENTITY_SIZE])
{
    CoreSha256 context;
    core_sha256_init(&context);
    core_sha256_update(&context, identity, NETCRYPTO_IDENTITY_SIZE);
    core_sha256_update(&context, system_name->key, CORE_NAME_KEY_SIZE);
    core_sha256_final(&context, out);
}

// The arguments are checked before anything is written, so a refusal leaves both outputs
// untouched. Indexes 0 to 31 are accepted. The hash is optional, but asking for it requires a
// system name.
CoreResult netcrypto_derive_identity(const CoreUdpAddr *address, int seed_index, const CoreName *user_id,
                                     const CoreName *system_name, CoreName *identity, CoreName *identity_hash)
{
    if (address == nullptr || user_id == nullptr || identity == nullptr) return CORE_ERR;
    if (seed_index < 0 || seed_index >= NETCRYPTO_SEED_ENTRIES) return CORE_ERR;
    if (identity_hash != nullptr && system_name == nullptr) return CORE_ERR;
    memset(identity, 0, sizeof(*identity));
    netcrypto_node_identity(address, netcrypto_key_material()->seed_table[seed_index], user_id, identity->key);
    // Runs after the key bytes are in place, since the name is made from the filled structure.
    core_name_make(identity);
    if (identity_hash != nullptr) {
        memset(identity_hash, 0, sizeof(*identity_hash));
        netcrypto_identity_hash(identity->key, system_name, identity_hash->key);
        core_name_make(identity_hash);
    }
    return CORE_OK;
}

CoreResult netcrypto_check_identity(const CoreUdpAddr *address, const CoreName *system_name,
                                    const uint8_t claimed_hash[NETCRYPTO_IDENTITY_SIZE], const CoreName *user_id,
                                    CoreName *identity, int *seed_index)
{
    if (address == nullptr || system_name == nullptr || claimed_hash == nullptr || user_id == nullptr ||
        identity == nullptr)
        return CORE_ERR;
    const NetcryptoKeyMaterial *material = netcrypto_key_material();
    // The block does not say which seed entry its sender used, so each is tried in turn, at one
    // hash per attempt and at most 32. The first match wins; without one, identity and seed_index
    // stay unwritten.
    for (int i = 0; i < NETCRYPTO_SEED_ENTRIES; ++i) {
        uint8_t candidate[NETCRYPTO_IDENTITY_SIZE];
        uint8_t hash[NETCRYPTO_IDENTITY_SIZE];
        netcrypto_node_identity(address, material->seed_table[i], user_id, candidate);
        netcrypto_identity_hash(candidate, system_name, hash);
        if (memcmp(hash, claimed_hash, NETCRYPTO_IDENTITY_SIZE) != 0) continue;
        memset(identity, 0, sizeof(*identity));
        memcpy(identity->key, candidate, NETCRYPTO_IDENTITY_SIZE);
        core_name_make(identity);
        if (seed_index != nullptr) *seed_index = i;
        return CORE_OK;
    }
    return CORE_ERR;
}

void netcrypto_signed_part_encode(const NetcryptoSignedPart *part, uint8_t out[NETCRYPTO_SIGNED_PART_SIZE])
{
    core_store_be32(out, NETCRYPTO_SIGNED_LENGTH_WORD);
    memcpy(out + 4, part->identity_hash, NETCRYPTO_IDENTITY_SIZE);
    memcpy(out + 36, part->user_id, NETCRYPTO_IDENTITY_SIZE);
    // The mask is applied to the output copy, so the caller's part keeps the plain user id.
    // Decoding applies the same XOR again to undo it.
    core_xor32(out + 36, netcrypto_key_material()->first_mask);
    core_store_be32(out + 68, part->key_options & (NETCRYPTO_KEYS_128 | NETCRYPTO_KEYS_256));
}

// Fields are stored only after every check has passed, so a refused part leaves the output
// unchanged.
CoreResult netcrypto_signed_part_decode(NetcryptoSignedPart *part, const uint8_t *in, uint64_t length)
{
    if (part == nullptr || in == nullptr || length != NETCRYPTO_SIGNED_PART_SIZE) return CORE_ERR;
    const uint32_t length_word = core_load_be32(in);
    const uint32_t options = core_load_be32(in + 68);
    // Encoding writes the lowest accepted length word, while decoding takes the whole range up to
    // the last one, both ends included.
    if (length_word < NETCRYPTO_SIGNED_LENGTH_WORD || length_word > NETCRYPTO_SIGNED_LENGTH_LAST) return CORE_ERR;
    // The 128 option is mandatory: a part offering only the 256 option is refused.
    if ((options & NETCRYPTO_KEYS_128) == 0) return CORE_ERR;
    memcpy(part->identity_hash, in + 4, NETCRYPTO_IDENTITY_SIZE);
    memcpy(part->user_id, in + 36, NETCRYPTO_IDENTITY_SIZE);
    core_xor32(part->user_id, netcrypto_key_material()->first_mask);
    part->key_options = options;
    return CORE_OK;
}

CoreResult netcrypto_sign_identity(const NetcryptoNode *node, NetcryptoForm form,
                                   uint8_t block[NETCRYPTO_IDENTITY_BLOCK_SIZE])
{
    if (node == nullptr || block == nullptr) return CORE_ERR;
    if (netcrypto_check_own_key(node->key) != CORE_OK) return CORE_ERR_INVALID;

    NetcryptoSignedPart part;
    // The choice must mirror netcrypto_verify_identity, which checks a direct claim against the
    // placeholder address and other forms against the datagram's source. The hash sent has to be
    // derived for the matching address.
    const CoreName &hash = form == NETCRYPTO_DIRECT ? node->second_identity_hash : node->first_identity_hash;
    memcpy(part.identity_hash, hash.key, NETCRYPTO_IDENTITY_SIZE);
    memcpy(part.user_id, node->user_id.key, NETCRYPTO_IDENTITY_SIZE);
    part.key_options = node->key_options;
    uint8_t signed_part[NETCRYPTO_SIGNED_PART_SIZE];
    netcrypto_signed_part_encode(&part, signed_part);

    memset(block, 0, NETCRYPTO_IDENTITY_BLOCK_SIZE);
    // Other forms leave these leading 32 bytes zero from the memset above.
    if (form == NETCRYPTO_DISCOVERY) memcpy(block, node->broadcast_identity, NETCRYPTO_IDENTITY_SIZE);
    uint64_t signature_length = NETCRYPTO_RSA_SIZE;
    uint64_t key_length = NETCRYPTO_BLOCK_KEY_SIZE;
    // A block without its key could never be verified; better none at all.
    if (core_rsa_sign(node->key, block + NETCRYPTO_BLOCK_SIGNATURE_OFFSET, &signature_length, signed_part,
                      sizeof(signed_part)) != CORE_OK ||
        signature_length != NETCRYPTO_RSA_SIZE ||
        core_rsa_public_to_der(node->key, block + NETCRYPTO_BLOCK_KEY_OFFSET, &key_length) != CORE_OK) {
        memset(block, 0, NETCRYPTO_IDENTITY_BLOCK_SIZE);
        return CORE_ERR;
    }
    return CORE_OK;
}

CoreResult netcrypto_open_identity_block(const uint8_t *block, uint64_t length, NetcryptoSignedPart *part,
                                         EVP_PKEY **public_key)
{
    // Cleared before any check, so a caller that ignores the result never holds a stale pointer.
    if (public_key != nullptr) *public_key = nullptr;
    if (block == nullptr || part == nullptr || length != NETCRYPTO_IDENTITY_BLOCK_SIZE) return CORE_ERR;
    EVP_PKEY *key = core_rsa_public_from_der(block + NETCRYPTO_BLOCK_KEY_OFFSET, NETCRYPTO_BLOCK_KEY_SIZE);
    // Also catches a key that failed to parse, because is_rsa2048 refuses null and EVP_PKEY_free
    // does nothing with it.
    if (!is_rsa2048(key)) {
        EVP_PKEY_free(key);
        return CORE_ERR;
    }
    // Room for any piece one block can recover; the decode then insists on
    // exactly 72 bytes before it reads a field.
    uint8_t recovered[NETCRYPTO_RSA_SIZE];
    uint64_t recovered_length = sizeof(recovered);
    if (core_rsa_recover(key, recovered, &recovered_length, block + NETCRYPTO_BLOCK_SIGNATURE_OFFSET,
                         NETCRYPTO_RSA_SIZE) != CORE_OK ||
        netcrypto_signed_part_decode(part, recovered, recovered_length) != CORE_OK) {
        EVP_PKEY_free(key);
        return CORE_ERR;
    }
    // On success a caller that passed public_key owns the key and must free it; otherwise it is
    // released here.
    if (public_key != nullptr) {
        *public_key = key;
    } else {
        EVP_PKEY_free(key);
    }
    return CORE_OK;
}

CoreResult netcrypto_verify_identity(const NetcryptoNode *node, NetcryptoForm form, const CoreUdpAddr *source,
                                     const uint8_t *block, uint64_t length, NetcryptoPeerIdentity *peer)
{
    if (node == nullptr || source == nullptr || peer == nullptr) return CORE_ERR;
    // Overwrites the record without freeing a key it may hold, so a used record must first go
    // through netcrypto_peer_identity_clear. After a failure the record stays zeroed.
    memset(peer, 0, sizeof(*peer));
    if (block == nullptr || length != NETCRYPTO_IDENTITY_BLOCK_SIZE) return CORE_ERR;
    // Tested before the costly RSA work. Only the IPv4 address is compared, not the port, so with
    // the flag set another node on the same address also yields CORE_DONE. A source that is zero
    // in both fields skips the test.
    if (node->ignore_own_address && (source->address != 0 || source->port != 0) &&
        source->address == node->adapter_ipv4)
        return CORE_DONE;

    NetcryptoSignedPart part;
    EVP_PKEY *key = nullptr;
    if (netcrypto_open_identity_block(block, length, &part, &key) != CORE_OK) return CORE_ERR;
    // Recognises this node's own block by its first identity hash, and must free the key because
    // the peer record does not take it.
    if (memcmp(part.identity_hash, node->first_identity_hash.key, NETCRYPTO_IDENTITY_SIZE) == 0) {
        EVP_PKEY_free(key);
        return CORE_DONE;
    }

    CoreName user_id;
    memset(&user_id, 0, sizeof(user_id));
    memcpy(user_id.key, part.user_id, NETCRYPTO_IDENTITY_SIZE);
    core_name_make(&user_id);
    const CoreUdpAddr claimed_for = form == NETCRYPTO_DIRECT ? placeholder_address() : *source;
    CoreName identity;
    CoreResult result =
        netcrypto_check_identity(&claimed_for, &node->system_name, part.identity_hash, &user_id, &identity, nullptr);
    // The direct form's claim only shows the sender belongs to this system;
    // the peer is known here by an identity made for the address it sends
    // from.
    if (result == CORE_OK && form == NETCRYPTO_DIRECT)
        result = netcrypto_derive_identity(source, netcrypto_seed_index_take(), &user_id, &node->system_name,
                                           &identity, nullptr);
    if (result != CORE_OK) {
        EVP_PKEY_free(key);
        return CORE_ERR;
    }
    // Filled only once everything has succeeded. From here the record owns the key.
    peer->identity = identity;
    peer->user_id = user_id;
    memcpy(peer->broadcast_identity, block, NETCRYPTO_IDENTITY_SIZE);
    peer->key_options = part.key_options;
    peer->public_key = key;
    return CORE_OK;
}

// May be called repeatedly: the memset leaves a null key, which EVP_PKEY_free ignores.
void netcrypto_peer_identity_clear(NetcryptoPeerIdentity *peer)
{
    if (peer == nullptr) return;
    EVP_PKEY_free(peer->public_key);
    memset(peer, 0, sizeof(*peer));
}

bool netcrypto_is_key_sender(const NetcryptoNode *node, const CoreName *peer_identity)
{
    // Only a strictly positive comparison makes this node the sender; a zero result gives false.
    return core_compare_key32(node->first_identity.key, peer_identity->key) > 0;
}
