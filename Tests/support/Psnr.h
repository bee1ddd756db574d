#pragma once
// Peak signal-to-noise ratio of two 8-bit pictures, for checking decoded frames against what was sent.
#include <cmath>
#include <cstdint>

namespace kestreltest
{

// Over every byte of two equal-sized buffers (std::string or std::vector<uint8_t>); 0 when the sizes
// differ or they are empty, 200 when they are the same.
template <class Bytes> double Psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    return sum == 0.0 ? 200.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

} // namespace kestreltest
