// Element-wise float products.
#include "tarnaccelerate/Accelerate.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AccelerateMul, MultipliesElementWiseInSinglePrecision)
{
    std::vector<float> a = {1.0f, 0.5f, -0.5f, -1.0f, 0.1f, 3.0f, 1e-20f};
    std::vector<float> b = {32768.0f, 32768.0f, 32768.0f, 32768.0f, 0.3f, -2.0f, 1e-20f};
    std::vector<float> out(a.size(), 99.0f);
    tarnaccelerate::utility::Mul(a.data(), b.data(), out.data(), a.size());
    const std::vector<float> expected = {32768.0f,    16384.0f, -16384.0f,      -32768.0f,
                                         0.1f * 0.3f, -6.0f,    1e-20f * 1e-20f};
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(AccelerateMul, WorksInPlaceAndTouchesOnlyNElements)
{
    std::vector<float> a = {2.0f, 3.0f, 4.0f, 5.0f};
    std::vector<float> b = {0.5f, 0.5f, 0.5f, 0.5f};
    tarnaccelerate::utility::Mul(a.data(), b.data(), a.data(), 3);
    EXPECT_EQ(a, (std::vector<float>{1.0f, 1.5f, 2.0f, 5.0f}));
    tarnaccelerate::utility::Mul(a.data(), b.data(), a.data(), 0);
    EXPECT_EQ(a, (std::vector<float>{1.0f, 1.5f, 2.0f, 5.0f}));
}
