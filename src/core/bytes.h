// Big-endian integers in byte buffers: the one place the wire formats, the
// file formats and the hashes read and write them.
//
// Every function takes a pointer that may be unaligned and may point into a
// packed wire header; the bytes go through memcpy, so no load or store is
// wider than a byte as far as alignment goes. Pure functions, callable from
// any thread; they check no length: the caller has the bytes in hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <endian.h>

inline uint16_t core_load_be16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return be16toh(v);
}

inline uint32_t core_load_be32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return be32toh(v);
}

inline uint64_t core_load_be64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return be64toh(v);
}

inline void core_store_be16(void *p, uint16_t value)
{
    const uint16_t v = htobe16(value);
    memcpy(p, &v, sizeof(v));
}

inline void core_store_be32(void *p, uint32_t value)
{
    const uint32_t v = htobe32(value);
    memcpy(p, &v, sizeof(v));
}

inline void core_store_be64(void *p, uint64_t value)
{
    const uint64_t v = htobe64(value);
    memcpy(p, &v, sizeof(v));
}
