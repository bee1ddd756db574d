#pragma once
// The layer's component registry: what Component and ComponentInstance point at.
#include "CodecTable.h"
#include "QuickTime/ComponentRegistry.h"

struct ComponentRecord
{
    QTLayer::ComponentSpec spec;
    // The codec table entry behind an image codec, else null.
    const QTLayer::CodecTableEntry* codec = nullptr;
};

struct ComponentInstanceRecord
{
    ComponentRecord* component = nullptr;
};

namespace QTLayer
{
// The live instance behind ci, or null when ci is not one.
ComponentInstanceRecord* LiveInstance(ComponentInstance ci);
// The start-up recorder, when set.
void RecordCall(const char* routine);
} // namespace QTLayer
