/*
 * Keeps a GetMovieVideo call's arguments and responder together while the request waits for the
 * main thread or a cancellation.
 */
#pragma once
#include "tarncore/Guid.h"
#include "tarnmarshal/Responder.h"
#include "tarnmediatypes/PixelFormat.h"

namespace KestrelServer
{
// One queued frame request.
struct PendingVideoRequest
{
    tarnmarshal::Responder responder;
    tarncore::utility::Guid movie;
    tarncore::utility::Guid frame;
    int32_t movieTime = 0;
    tarnmediatypes::PixelFormat format;
    int32_t width = 0;
    int32_t height = 0;
};
} // namespace KestrelServer
