#pragma once
// A video compressor's settings dialog, bringing it to the front, and the conversion of stored standard
// compression settings into the compressor's own.
#include "Loomcraft/BinaryData.h"
#include "QuickTime/Dialogs.h"
#include "protocol/CodecSettingsRecords.h"
#include "tarnmarshal/Responder.h"

namespace KestrelServer
{
// Result codes of a settings conversion.
constexpr int32_t kConvertSettingsConverted = 0;
constexpr int32_t kConvertSettingsNotVideo = 1; // also: no standard image compression
constexpr int32_t kConvertSettingsFailed = 2;

void DisplayVideoCodecPrefsDialogBody(tarnmarshal::Responder responder, KestrelVideoCodecDialogData data);
// True when the user confirmed changed settings (then `settings` holds them) or confirmed with a
// compressor that gave no settings; false for a cancelled or failed dialog and for unchanged settings.
bool RunVideoCodecSettingsDialog(OSType codec, LC::BinaryData& settings);
// Where the dialog is placed: the current port's rectangle in global coordinates, or 100,100 to 300,300.
void GetCodecDialogRect(Rect& outRect);
// Brings the dialog forward at the first event it sees; never consumes the event.
Boolean CodecDialogFilter(DialogRef dialog, EventRecord* event, short* itemHit);

void BringVideoCodecDialogToForegroundBody();
void BringDialogThreadWindowsToFront();

// Replies on every path.
void ConvertQTAtomContainerSettingsToCodecSettingsBody(tarnmarshal::Responder responder,
                                                       KestrelConvertCodecSettingsData data);
} // namespace KestrelServer
