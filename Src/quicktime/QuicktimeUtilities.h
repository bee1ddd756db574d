#pragma once
// QuickTime start-up and shut-down, presence and version, the flush interval, and the catalogue of what
// QuickTime can import.
#include "protocol/CatalogueRecords.h"
#include "tarnmarshal/Responder.h"

#include <cstdint>
#include <vector>

namespace KestrelServer
{
// Starts QuickTime as the last step of library start-up; answers whether QuickTime is now present.
bool StartUpQuicktime();
// Takes QuickTime down at process end, only when it started.
void ShutDownQuicktime();
bool IsQuicktimePresent();
// QuickTime's version word (0x0716 for 7.1.6); 0 while QuickTime has not started.
uint32_t GetQuicktimeVersion();
// Seconds between checkpoints of an export in progress; 0 means never.
int32_t GetQTFlushInterval();

void IsQuicktimePresentBody(tarnmarshal::Responder responder);
void SetQTFlushIntervalBody(int32_t interval);
void GetQuicktimeImportCodecsBody(tarnmarshal::Responder responder);
void GetImportableFileExtensionsBody(tarnmarshal::Responder responder);

// Appends each video extension of the installed movie importers once, with the first importer's
// description.
void BuildImportableFileExtensionList(std::vector<ImportableFileExtensionItem>& list);

// Tests: back to the state of a process that has not started QuickTime (flag, version, interval and
// the extension cache).
void ResetQuicktimeStateForTesting();
} // namespace KestrelServer
