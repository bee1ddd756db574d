/*
 * Runs request bodies so that an exception or a forgotten reply still ends in an answer. The inner
 * function absorbs and traces exceptions, and the outer one then asks the responder whether
 * anything is left to send.
 */
#include "server/ReplyGuard.h"

#include "Plinth/Plinth.h"
#include "tarncore/Debug.h"

#include <exception>

namespace KestrelServer
{
namespace
{
const char* kTraceCategory = "Halvex KestrelServer";

// True when the body left by an exception.
void EnsureResponseWrapper_Guarded(const BodyClosure& body, bool& caught, const char* name)
{
    // Set before the call and cleared only after a normal return, so neither catch block has to
    // set it.
    caught = true;
    try
    {
        body();
        caught = false;
    }
    catch (const std::exception& e)
    {
        tarncore::debug::Trace(kTraceCategory, 0, std::string("exception in ") + name + ": " + e.what());
    }
    catch (...)
    {
        tarncore::debug::Trace(kTraceCategory, 0, std::string("unknown exception in ") + name);
    }
}
} // namespace

void EnsureResponseWrapper(const BodyClosure& body, tarnmarshal::Responder responder, const char* name)
{
    bool caught = false;
    EnsureResponseWrapper_Guarded(body, caught, name);
    // A body that replied and then threw is only traced, never answered twice. The body answers
    // through its own copy of the responder, so copies have to share this state.
    if (responder.DidSendResponse() || responder.IsHandedOver())
        return;
    std::string text = caught ? "KestrelServer caught an unhandled exception calling function - "
                              : "KestrelServer no response was sent for - ";
    responder.SendError(kNoResponseError, Plinth::MakeString(text + name));
}

BodyClosure WrapWithEnsureResponse(const BodyClosure& body, const tarnmarshal::Responder& responder, const char* name)
{
    // Body and responder are copied into the closure, which may run after the caller has returned.
    // The name is kept as a bare pointer and must live as long, as a string literal does.
    return [body, responder, name]() { EnsureResponseWrapper(body, responder, name); };
}

void AnswerNoResponse(tarnmarshal::Responder& responder, const char* name)
{
    responder.SendError(kNoResponseError, Plinth::MakeString(std::string("KestrelServer no response was sent for - ") + name));
}
} // namespace KestrelServer
