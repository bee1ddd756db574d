#pragma once
// The layer's own side of the Component Manager: how components come to be registered, and the seams
// that let tests put a table of their own in place of what this machine offers.
#include "QuickTime/Components.h"
#include "QuickTime/QTAtoms.h"

#include <functional>
#include <string>
#include <vector>

namespace QTLayer
{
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
