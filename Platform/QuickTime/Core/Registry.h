#pragma once
// The layer's component registry: what Component and ComponentInstance point at.
#include "Core/CodecTable.h"
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/QuickTimeComponents.h"

#include <memory>
#include <optional>
#include <vector>

namespace QTLayer
{
struct AudioCompressionState;
}

struct ComponentRecord
{
    QTLayer::ComponentSpec spec;
    // The codec table entry behind an image codec, else null.
    const QTLayer::CodecTableEntry* codec = nullptr;
};

struct ComponentInstanceRecord
{
    ComponentRecord* component = nullptr;
    // A compressor's settings.
    QTLayer::CodecOptions options;
    bool sizeBoundEnabled = false;
    // Standard image compression.
    SCSpatialSettings spatial;
    SCTemporalSettings temporal;
    SCDataRateSettings dataRate;
    std::optional<std::vector<char>> codecSettings;
    // Standard audio compression.
    AudioStreamBasicDescription outputFormat;
    // Its input, layout, settings and encoder (AudioCompressionComponent.cpp).
    std::shared_ptr<QTLayer::AudioCompressionState> audioCompression;
};

namespace QTLayer
{
// The live instance behind ci, or null when ci is not one.
ComponentInstanceRecord* LiveInstance(ComponentInstance ci);
// The live instance behind ci when its component is of the given type (and subtype, unless 0).
ComponentInstanceRecord* LiveInstanceOf(ComponentInstance ci, OSType type, OSType subType = 0);
// The start-up recorder, when set.
void RecordCall(const char* routine);
// What EnterMovies answers before it starts the Movie Toolbox: noErr, or the failure a test asked for.
OSErr EnterMoviesOverrideResult();
} // namespace QTLayer
