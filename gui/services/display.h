// The text forms of the engine's 32-byte ids.
//
// PkXID is the interface side's copy of a CoreName key. pk_id_to_printable
// and pk_bytes_to_hex keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/names.h"

#define PK_XID_SIZE 32

// A 32-byte id: node ids, user ids, device ids, codec keys, channel names.
// All zero means "no id". Two ids are equal when all 32 bytes are.
struct PkXID {
    uint8_t key[PK_XID_SIZE] = {};

    PkXID() = default;
    explicit PkXID(const uint8_t (&bytes)[PK_XID_SIZE]) { memcpy(key, bytes, sizeof(key)); }
    explicit PkXID(const CoreName &name) { memcpy(key, name.key, sizeof(key)); }

    // The text cut to 32 bytes, the rest zero: the key a text name has.
    static PkXID fromText(std::string_view text);

    // The engine's name of this key, with the printable copy made from it.
    CoreName toName() const
    {
        CoreName name{};
        memcpy(name.key, key, sizeof(name.key));
        core_name_make(&name);
        return name;
    }

    bool isNull() const;
    bool operator==(const PkXID &other) const { return memcmp(key, other.key, sizeof(key)) == 0; }
    bool operator!=(const PkXID &other) const { return !(*this == other); }
};

static_assert(sizeof(PkXID) == PK_XID_SIZE, "PkXID is exactly the 32 key bytes");

// Up to 32 characters: bytes 32 to 126 as they are, bytes 1 to 31 and 127 to
// 255 as '?', ended by the first zero byte. The printable copy a CoreName
// keeps, so an id made from printable text gives that text back.
std::string pk_id_to_printable(const uint8_t (&id)[PK_XID_SIZE]);
std::string pk_id_to_printable(const PkXID &id);

// 64 upper-case hexadecimal digits, two per byte in byte order: the form ids
// are stored in settings files and codec keys are compared in.
std::string pk_bytes_to_hex(const uint8_t (&id)[PK_XID_SIZE]);
std::string pk_bytes_to_hex(const PkXID &id);
