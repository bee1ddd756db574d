#pragma once
// The importer's result codes, sent to the client as "ImporterSDKErrorResult" and as reply values.
#include "QuickTime/MacTypes.h"

#include <cstdint>

namespace QTSpecific
{
enum : int32_t
{
    kImportSuccess = 0,
    kImportNoMovie = -1,
    kImportFailed = 2,
    kImportCouldNotMake = 4,
    kImportSampleUnreadable = 5,
    kImportNoUsableMedia = 6,
    kImportNoCodec = 9,
    kImportUnresolvedDataRef = 10,
    kImportUserCancelled = 300,
};

// A QuickTime error as an import result: the errors the client tells apart keep their own codes.
int32_t ImportResultFromOSErr(OSErr err);
} // namespace QTSpecific
