#pragma once
// The reply guard: every guarded request gets exactly one answer, from its body or from the guard.
#include "tarnmarshal/Responder.h"

#include <boost/function.hpp>

namespace KestrelServer
{
constexpr int32_t kNoResponseError = -10000;

using BodyClosure = boost::function<void()>;

// Runs the body; an exception that leaves it is traced and absorbed. When the body sent no reply, answers
// -10000 with "KestrelServer caught an unhandled exception calling function - NAME" (it threw) or
// "KestrelServer no response was sent for - NAME".
void EnsureResponseWrapper(const BodyClosure& body, tarnmarshal::Responder responder, const char* name);

BodyClosure WrapWithEnsureResponse(const BodyClosure& body, const tarnmarshal::Responder& responder, const char* name);

// The answer of an unguarded request whose body found nothing to answer with: the same -10000 text the guard
// gives.
void AnswerNoResponse(tarnmarshal::Responder& responder, const char* name);
} // namespace KestrelServer
