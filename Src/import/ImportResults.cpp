/*
 * Translates QuickTime errors into import result codes by searching a short table of pairs from
 * the top.
 */
#include "import/ImportResults.h"

#include "QuickTime/ImageCompression.h"
#include "QuickTime/MovieToolbox.h"

namespace QTSpecific
{
namespace
{
struct ResultMapping
{
    OSErr err;
    int32_t result;
};
constexpr ResultMapping kResults[] = {
    {noErr, kImportSuccess},
    {userCanceledErr, kImportUserCancelled},
    {noCodecErr, kImportNoCodec},
    {couldNotResolveDataRef, kImportUnresolvedDataRef},
};
} // namespace

int32_t ImportResultFromOSErr(OSErr err)
{
    for (const ResultMapping& mapping : kResults)
        if (mapping.err == err)
            return mapping.result;
    // An error without a row ends here, so a new distinct result needs its own row.
    return kImportFailed;
}
} // namespace QTSpecific
