#pragma once
// The layer's own side of the Component Manager: how components come to be registered, and the seams
// that let tests put a table of their own in place of what this machine offers.
#include "QuickTime/Components.h"
#include "QuickTime/QTAtoms.h"
#include "QuickTime/QuickDraw.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QTLayer
{
// What a fake image codec answers. Codecs of the machine's registry answer from libavcodec instead.
struct ImageCodecSpec
{
    OSType vendor = 0;
    long compressFlags = 0;
    long formatFlags = 0;
    short minimumWidth = 0;
    short minimumHeight = 0;
    // The 'cpix' resource; without it GetComponentPublicResource answers "not found".
    std::optional<std::vector<OSType>> pixelFormats;
    // ImageCodecGetPreferredChunkSizeAndAlignment's answer; 0: the call is refused.
    long preferredChunkSize = 0;
    // ImageCodecGetMaxCompressionSize's answer while the size-bound property is set; 0: no bound.
    long maxCompressionSize = 0;
};

// One format of a fake standard audio compression component ('scdi'/'audi').
struct AudioFormatSpec
{
    OSType format = 0;
    // Its entry in the names array; the array ends at the first format without one.
    std::optional<std::string> name;
    bool hasOptions = false; // the 'opn?' answer
    // The sample rates its encoder takes ('apsr'): each range one rate or a span; empty takes any.
    std::vector<std::pair<double, double>> sampleRates;
};

// Everything the Component Manager answers about one component.
struct ComponentSpec
{
    ComponentDescription description; // componentFlagsMask unused
    std::string name;                 // GetComponentInfo's name
    std::string info;                 // GetComponentInfo's info
    long version = 0;                 // CallComponentVersion
    std::vector<long> canDo;          // selectors CallComponentCanDo answers 1 for, besides the standard ones
    bool failsToOpen = false;         // OpenComponent gives no instance
    // A movie importer's MIME list: fills a fresh container (the caller disposes it) or answers an error.
    std::function<OSErr(QTAtomContainer* outList)> mimeTypeList;
    // An image compressor's or decompressor's answers.
    std::optional<ImageCodecSpec> imageCodec;
    // A standard audio compression component's formats ('acf#', 'cnm#', 'opn?').
    std::optional<std::vector<AudioFormatSpec>> audioFormats;
};

// One entry of an importer's MIME list.
struct MIMEEntry
{
    std::string extensions;  // comma-separated, without dots
    std::string mimeType;    // "video/mp4"
    std::string description; // shown to the user
};

// A MIME-list builder holding the entries as 'ext ', 'mime' and 'desc' atom triples.
std::function<OSErr(QTAtomContainer*)> MIMEListOf(std::vector<MIMEEntry> entries);

// Adds a component to the machine's registry (after the codecs and importers already there). Later
// layers register their movie importers this way.
void RegisterComponent(const ComponentSpec& spec);

// Tests: answer from this table instead of the machine's registry until RestoreComponentRegistry.
// Components and instances of the replaced registry must not be used afterwards.
void ReplaceComponentRegistry(const std::vector<ComponentSpec>& table);
void RestoreComponentRegistry();

// Encoder options: the contents of a compressor's settings, in the order they were given.
using CodecOptions = std::vector<std::pair<std::string, std::string>>;

// The headless settings dialog. There is no display, so ImageCodecRequestSettings answers at once, as a
// user who cancels, unless a test has scripted another answer.
enum class SettingsDialogAnswer
{
    Cancel,           // userCanceledErr, the settings untouched
    ConfirmUnchanged, // noErr, the settings as they were
    ConfirmWith,      // noErr, the compressor takes `options` (refused options answer paramErr)
    Fail,             // `error`, the settings untouched
};
struct SettingsDialogRequest
{
    OSType codec = 0;
    CodecOptions options; // the compressor's settings when the dialog opened
    Rect where;
};
struct SettingsDialogOutcome
{
    SettingsDialogAnswer answer = SettingsDialogAnswer::Cancel;
    CodecOptions options;
    OSErr error = noErr;
};
void SetSettingsDialogScript(std::function<SettingsDialogOutcome(const SettingsDialogRequest&)> script);
void ClearSettingsDialogScript();

// A compressor instance's current options (empty for a bad instance). For the layer's own compression.
CodecOptions CompressorOptions(ComponentInstance ci);

// Tests: what start-up sees. Each override stays until ResetStartUpOverrides.
struct StartUpOverrides
{
    bool overrideInitializeQTML = false;
    OSErr initializeQTMLResult = noErr;
    bool overrideGestalt = false;
    OSErr gestaltResult = noErr;
    long gestaltAnswer = 0;
    // Gestalt calls after this many fail with gestaltResult (with overrideGestalt); -1 means never.
    int gestaltSucceedsTimes = -1;
    bool overrideEnterMovies = false;
    OSErr enterMoviesResult = noErr;
};
void SetStartUpOverrides(const StartUpOverrides& overrides);
void ResetStartUpOverrides();

// Tests: the names of the start-up and shut-down routines in the order they are called
// ("QTLoadLibrary", "InitializeQTML", "FindNextComponent", "Gestalt", "EnterMovies", "ExitMovies",
// "TerminateQTML"), recorded while a recorder is set.
void SetCallRecorder(std::function<void(const char* routine)> recorder);
} // namespace QTLayer
