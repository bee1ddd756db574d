/*
 * Calls the five family describers in turn and moves their descriptions into one list, keeping
 * each family's own order.
 */
#include "protocol/Records.h"

namespace KestrelServer
{
std::vector<RecordDescription> DescribeAllRecords()
{
    std::vector<RecordDescription> all;
    for (auto family : {&DescribeStartExportRecords, &DescribeExportReplyRecords,
                        &DescribeCodecSettingsRecords, &DescribeImportRecords, &DescribeCatalogueRecords})
        for (RecordDescription& d : family())
            all.push_back(std::move(d));
    return all;
}
} // namespace KestrelServer
