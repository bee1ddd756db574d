#pragma once
// Splits a wide string at separator characters, one token at a time.
#include "tarncore/Strings.h"

namespace KestrelServer
{
class StringTokenizer
{
public:
    // The source is not copied and must outlive the tokenizer.
    StringTokenizer(const tarncore::utility::UTF16String& source,
                    const tarncore::utility::UTF16String& separators, bool skipRepeatedSeparators = true);

    // The text up to the next separator (or the end); empty once the source is used up. With repeated
    // separators skipped, a run of the same separator ends one token only.
    tarncore::utility::UTF16String NextToken();
    bool HasMoreTokens() const { return mPosition != kEnd; }

private:
    static constexpr long kEnd = -1;
    const tarncore::utility::UTF16String& mSource;
    tarncore::utility::UTF16String mSeparators;
    long mPosition = 0;
    bool mSkipRepeated;
};
} // namespace KestrelServer
