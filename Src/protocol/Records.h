#pragma once
// Every request and reply record of the protocol, with its readers and writers.
#include "protocol/BinaryDataIO.h"
#include "protocol/CatalogueRecords.h"
#include "protocol/CodecSettingsRecords.h"
#include "protocol/ExportReplyRecords.h"
#include "protocol/ImportRecords.h"
#include "protocol/MediaTypeObjects.h"
#include "protocol/StartExportRecords.h"
#include "protocol/ValueTreeIO.h"

#include <vector>

namespace KestrelServer
{
// The key tables of every record, in the order the documentation lists them.
std::vector<RecordDescription> DescribeAllRecords();
} // namespace KestrelServer
