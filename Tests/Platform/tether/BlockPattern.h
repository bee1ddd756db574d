#pragma once
// The bytes test blocks are filled with: every position and every seed differ, so a shifted, truncated or
// foreign block does not compare equal.
#include <cstdint>

namespace blocktest
{
inline uint8_t PatternByte(uint64_t index, uint32_t seed)
{
    return uint8_t(((index + 1) * 0x9E3779B97F4A7C15ull) >> 56) ^ uint8_t(seed * 37u + 11u);
}

inline void FillPattern(uint8_t* data, uint64_t size, uint32_t seed)
{
    for (uint64_t i = 0; i < size; ++i)
        data[i] = PatternByte(i, seed);
}

// The first position that differs, or -1 when all match.
inline int64_t FirstMismatch(const uint8_t* data, uint64_t size, uint32_t seed)
{
    for (uint64_t i = 0; i < size; ++i)
        if (data[i] != PatternByte(i, seed))
            return int64_t(i);
    return -1;
}
} // namespace blocktest
