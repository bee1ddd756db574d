// Element-wise products, written so the compiler can vectorise the loop.
#include "tarnaccelerate/Accelerate.h"

namespace tarnaccelerate::utility
{
void Mul(const float* a, const float* b, float* out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = a[i] * b[i];
}
} // namespace tarnaccelerate::utility
