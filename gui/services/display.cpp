/*
 * Turns text into 32-byte ids and ids back into text, either for reading or as hexadecimal digits
 * that keep every byte; the PkXID overloads pass on to the array forms.
 */
#include "services/display.h"

#include <algorithm>

PkXID PkXID::fromText(std::string_view text)
{
    PkXID id;
    // Text beyond 32 bytes is dropped without notice, so two texts that differ only after that
    // give the same id.
    std::copy_n(text.begin(), std::min(text.size(), sizeof(id.key)), id.key);
    return id;
}

bool PkXID::isNull() const
{
    return std::all_of(std::begin(key), std::end(key), [](uint8_t byte) { return byte == 0; });
}

std::string pk_id_to_printable(const uint8_t (&id)[PK_XID_SIZE])
{
    std::string text;
    text.reserve(PK_XID_SIZE);
    for (uint8_t byte : id) {
        if (byte == 0) break;
        text.push_back(byte >= 32 && byte <= 126 ? char(byte) : '?');
    }
    return text;
}

std::string pk_id_to_printable(const PkXID &id)
{
    return pk_id_to_printable(id.key);
}

std::string pk_bytes_to_hex(const uint8_t (&id)[PK_XID_SIZE])
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(2 * PK_XID_SIZE, '0');
    for (size_t i = 0; i < PK_XID_SIZE; i++) {
        // Byte 0x4F at index 1 becomes '4' at text[2] and 'F' at text[3].
        text[2 * i] = kDigits[id[i] >> 4];
        text[2 * i + 1] = kDigits[id[i] & 0x0F];
    }
    return text;
}

std::string pk_bytes_to_hex(const PkXID &id)
{
    return pk_bytes_to_hex(id.key);
}
