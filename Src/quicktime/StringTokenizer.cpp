/*
 * Cuts text into tokens at any of the separator characters, one per NextToken call, remembering
 * between calls where the next token starts or that none is left.
 */
#include "quicktime/StringTokenizer.h"

namespace KestrelServer
{
StringTokenizer::StringTokenizer(const tarncore::utility::UTF16String& source,
                                 const tarncore::utility::UTF16String& separators,
                                 bool skipRepeatedSeparators)
    : mSource(source), mSeparators(separators), mSkipRepeated(skipRepeatedSeparators)
{
}

tarncore::utility::UTF16String StringTokenizer::NextToken()
{
    if (mPosition == kEnd)
        return {};
    size_t start = size_t(mPosition);
    size_t end = mSource.find_first_of(mSeparators, start);
    tarncore::utility::UTF16String token = mSource.substr(start, end == tarncore::utility::UTF16String::npos
                                                                     ? tarncore::utility::UTF16String::npos
                                                                     : end - start);
    if (end == tarncore::utility::UTF16String::npos)
    {
        mPosition = kEnd;
        return token;
    }
    // In video/mp4 the slash at 5 ends the token video, and next is 6. With mSkipRepeated, only
    // repeats of that same separator are passed over.
    size_t next = end + 1;
    if (mSkipRepeated)
        while (next < mSource.size() && mSource[next] == mSource[end])
            ++next;
    // A separator at the very end yields no empty last token.
    mPosition = next >= mSource.size() ? kEnd : long(next);
    return token;
}
} // namespace KestrelServer
