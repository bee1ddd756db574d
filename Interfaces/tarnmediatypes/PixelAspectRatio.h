#pragma once
// Pixel aspect ratio: the width of one pixel over its height. The terms are kept as given, so a ratio made
// from 648 and 720 answers 648 and 720; Reduced() gives the lowest terms.
#include <cstdint>

namespace tarnmediatypes
{
class PixelAspectRatio
{
public:
    constexpr PixelAspectRatio() = default;
    constexpr PixelAspectRatio(uint32_t numerator, uint32_t denominator)
        : mNumerator(numerator), mDenominator(denominator)
    {
    }

    constexpr uint32_t GetNumerator() const { return mNumerator; }
    constexpr uint32_t GetDenominator() const { return mDenominator; }
    // numerator / denominator; 0.0 when the denominator is 0 (the unknown ratio among them).
    double AsDouble() const;
    // Lowest terms, computed as signed 32-bit rationals; a ratio with a zero term, or a term that does
    // not fit a signed 32-bit number, comes back unchanged.
    PixelAspectRatio Reduced() const;

    constexpr bool operator==(const PixelAspectRatio& o) const
    {
        return mNumerator == o.mNumerator && mDenominator == o.mDenominator;
    }
    constexpr bool operator!=(const PixelAspectRatio& o) const { return !(*this == o); }

private:
    uint32_t mNumerator = 0;
    uint32_t mDenominator = 0;
};

inline constexpr PixelAspectRatio kPixelAspectRatio_Unknown{0, 0};
inline constexpr PixelAspectRatio kPixelAspectRatio_Square{1, 1};
// DV at 720 pixels per line: 4:3 and 16:9 pictures in their 525- and 625-line forms.
inline constexpr PixelAspectRatio kPixelAspectRatio_DVNTSC{648, 720};
inline constexpr PixelAspectRatio kPixelAspectRatio_DVNTSCWide{6, 5};
inline constexpr PixelAspectRatio kPixelAspectRatio_DVPAL{768, 720};
inline constexpr PixelAspectRatio kPixelAspectRatio_DVPALWide{64, 45};
} // namespace tarnmediatypes
