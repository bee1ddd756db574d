#pragma once
// Vector arithmetic on float buffers.
#include <cstddef>

namespace tarnaccelerate::utility
{
// out[i] = a[i] * b[i] for i < n, each product rounded to single precision. out may be a or b.
void Mul(const float* a, const float* b, float* out, size_t n);
} // namespace tarnaccelerate::utility
