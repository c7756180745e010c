// The byte reader the structured fuzz targets draw their choices from. An
// input that runs out reads as zeros rather than ending the run, so every
// prefix of an input is a complete case and the fuzzer can shorten inputs
// freely. Numbers are big-endian, so a seed reads as it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_input {

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool more() const { return at < size; }

    // The next `bytes` bytes (at most 8) as one number.
    uint64_t take64(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | (at < size ? data[at++] : 0);
        return v;
    }

    // The next `bytes` bytes (at most 4) as one number.
    uint32_t take(int bytes) { return static_cast<uint32_t>(take64(bytes)); }

    // Up to `most` of the next bytes, as many as the next byte says.
    std::vector<uint8_t> counted(size_t most)
    {
        size_t n = take(1);
        if (n > most) n = most;
        if (n > size - at) n = size - at;
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }

    std::string counted_text(size_t most)
    {
        const std::vector<uint8_t> bytes = counted(most);
        return std::string(bytes.begin(), bytes.end());
    }
};

}  // namespace fuzz_input
