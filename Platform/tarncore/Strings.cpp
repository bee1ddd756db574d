/*
 * Converts between 8-bit text, UTF-8 and UTF-16. Malformed input never stops a conversion: each
 * bad unit becomes U+FFFD and the work goes on with the next one. Only UTF8to16 can report that
 * this happened, through its optional outputs.
 */
#include "tarncore/Strings.h"

namespace tarncore::utility
{
UTF16String AsciiToUTF16(const std::string& text)
{
    UTF16String out;
    out.reserve(text.size());
    // The unsigned type prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
    for (unsigned char c : text)
        out.push_back(char16_t(c));
    return out;
}

UTF8String UTF16to8(const UTF16String& text)
{
    UTF8String out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, and the extra step of i skips the second unit.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
        {
            cp = 0xFFFD; // a lone surrogate
        }
        if (cp < 0x80)
            out.push_back(char(cp));
        else if (cp < 0x800)
        {
            // The lead byte holds the top bits and each later byte six more: U+00E9 becomes C3 A9.
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

UTF16String UTF8to16(const UTF8String& text, bool* outError, size_t* outPosition)
{
    UTF16String out;
    out.reserve(text.size());
    bool error = false;
    size_t firstBad = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;)
    {
        uint32_t c = s[i];
        // The lead byte's high bits give the sequence length. Zero marks a byte that cannot start
        // one, such as a stray continuation byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        uint32_t cp = 0;
        // A sequence cut off by the end of the text is bad, and this test also keeps the loop
        // below inside the buffer.
        bool ok = len != 0 && i + len <= n;
        if (ok)
        {
            cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (size_t k = 1; k < len && ok; ++k)
            {
                if ((s[i + k] & 0xC0) != 0x80)
                    ok = false;
                else
                    cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            // The smallest code point for each length, used to refuse overlong forms: C0 80
            // decodes to 0, which is below 0x80. Encoded surrogates and values above 0x10FFFF are
            // refused too.
            static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
                ok = false;
        }
        if (!ok)
        {
            if (!error)
                firstBad = i;
            error = true;
            out.push_back(char16_t(0xFFFD));
            // Only one byte is skipped, so valid text right after a broken sequence survives: E2
            // 82 41 gives two U+FFFD and then "A".
            ++i;
            continue;
        }
        if (cp >= 0x10000)
        {
            // The reverse of the joining in UTF16to8: 0x1F600 leaves 0xF600, which splits into
            // D83D and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        }
        else
            out.push_back(char16_t(cp));
        i += len;
    }
    if (outError)
        *outError = error;
    // This is a byte offset into the UTF-8 text. It is 0 both for a clean text and for an error at
    // the start, so outError must be read with it.
    if (outPosition)
        *outPosition = firstBad;
    return out;
}
} // namespace tarncore::utility
