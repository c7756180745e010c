/*
 * Expands the constant tables of the handshake by hashing and hands them out read-only. The first
 * call to netcrypto_key_material runs make_material, which fills each table through
 * netcrypto_derive_table; later calls return the same object. netcrypto_key_tables is a named view
 * into that object and copies no table bytes, so its first call also makes the material if nothing
 * has yet.
 */
#include "flowmesh/netcrypto/key_material.h"

#include <cstring>

#include "core/bytes.h"
#include "core/sha256.h"

namespace {

// The names are part of the recipe: renaming one changes its table.
NetcryptoKeyMaterial make_material()
{
    // Starts uninitialised, so a field added to the struct holds indeterminate bytes until it gets
    // its own call here.
    NetcryptoKeyMaterial m;
    netcrypto_derive_table("discovery salt", m.discovery_salt, sizeof(m.discovery_salt));
    netcrypto_derive_table("key salt", m.key_salt, sizeof(m.key_salt));
    netcrypto_derive_table("first mask", m.first_mask, sizeof(m.first_mask));
    netcrypto_derive_table("second mask", m.second_mask, sizeof(m.second_mask));
    netcrypto_derive_table("seed constant", m.seed_constant, sizeof(m.seed_constant));
    netcrypto_derive_table("seed bytes", m.seed_bytes, sizeof(m.seed_bytes));
    netcrypto_derive_table("identity constant", m.identity_constant, sizeof(m.identity_constant));
    // Filled as one run of 32 * 6 = 192 bytes, exactly six digests; entry 5 takes bytes 30 to 35
    // and so spans the first two.
    netcrypto_derive_table("identity seeds", &m.seed_table[0][0], sizeof(m.seed_table));
    return m;
}

}  // namespace

void netcrypto_derive_table(const char *name, uint8_t *out, size_t size)
{
    static const char kLabel[] = NETCRYPTO_KEY_MATERIAL_LABEL;
    for (uint32_t counter = 0; size > 0; ++counter) {
        const uint8_t zero = 0;
        uint8_t be[4];
        core_store_be32(be, counter);
        CoreSha256 context;
        core_sha256_init(&context);
        core_sha256_update(&context, kLabel, sizeof(kLabel) - 1);
        core_sha256_update(&context, &zero, 1);
        core_sha256_update(&context, name, strlen(name));
        core_sha256_update(&context, &zero, 1);
        core_sha256_update(&context, be, sizeof(be));
        uint8_t digest[CORE_SHA256_DIGEST_SIZE];
        core_sha256_final(&context, digest);
        // Only the last digest is cut: a 10-byte table keeps 10 of its 32 bytes, a 4096-byte one
        // takes 128 whole digests.
        const size_t n = size < sizeof(digest) ? size : sizeof(digest);
        memcpy(out, digest, n);
        out += n;
        size -= n;
    }
}

const NetcryptoKeyMaterial *netcrypto_key_material(void)
{
    // A function-local static: made by the first caller, the others wait.
    static const NetcryptoKeyMaterial material = make_material();
    return &material;
}

const NetcryptoKeyTable *netcrypto_key_tables(void)
{
    // Each name must match the one make_material uses, or deriving a table by it gives other
    // bytes.
    static const NetcryptoKeyTable tables[NETCRYPTO_KEY_TABLES] = {
        {"discovery salt", netcrypto_key_material()->discovery_salt, NETCRYPTO_SALT_SIZE},
        {"key salt", netcrypto_key_material()->key_salt, NETCRYPTO_SALT_SIZE},
        {"first mask", netcrypto_key_material()->first_mask, NETCRYPTO_MASK_SIZE},
        {"second mask", netcrypto_key_material()->second_mask, NETCRYPTO_MASK_SIZE},
        {"seed constant", netcrypto_key_material()->seed_constant, NETCRYPTO_SEED_CONSTANT_SIZE},
        {"seed bytes", netcrypto_key_material()->seed_bytes, NETCRYPTO_SEED_BYTES_SIZE},
        {"identity constant", netcrypto_key_material()->identity_constant, NETCRYPTO_IDENTITY_CONSTANT_SIZE},
        {"identity seeds", &netcrypto_key_material()->seed_table[0][0],
         NETCRYPTO_SEED_ENTRIES * NETCRYPTO_SEED_ENTRY_SIZE},
    };
    return tables;
}
