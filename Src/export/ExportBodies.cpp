// The export requests' bodies and the registry of live export sessions, keyed by the Guid the client sent
// with StartExport. The registry lock guards the map only: a session operation never runs under it.
#include "export/KestrelExport.h"
#include "server/ReplyGuard.h"
#include "server/RequestBodies.h"

#include <map>
#include <mutex>
#include <vector>

namespace KestrelServer::Export
{
namespace
{
// Maps each client Guid to its session. Requests copy the shared pointer out through Find, which
// holds the lock only for the lookup, and then call the session unlocked. That copy keeps the
// session alive even if another thread removes it from the map during the call, and a slow session
// does not hold up requests for others.
class ExportInstanceManager
{
public:
    void Register(const KestrelExportPtr& session)
    {
        tarncore::utility::Guid id;
        session->GetInstanceID(id);
        // Declared before the lock guard so that it is destroyed after the guard: if this is the
        // last reference to the old session, its destructor runs with the lock released.
        KestrelExportPtr replaced;
        std::lock_guard<tarncore::threads::RecursiveMutex> lock(mMutex);
        // A new Guid gets an empty slot here, so the swap takes out nothing; a Guid already in use
        // gives up its earlier session to `replaced`.
        KestrelExportPtr& slot = mSessions[id];
        replaced.swap(slot);
        slot = session;
    }

    void Remove(const tarncore::utility::Guid& id)
    {
        // Holds a reference across the erase, for the same reason as in Register: the session may
        // be destroyed only once the lock is released. An unknown Guid gives null and the erase
        // does nothing.
        KestrelExportPtr removed = Find(id);
        std::lock_guard<tarncore::threads::RecursiveMutex> lock(mMutex);
        mSessions.erase(id);
    }

    void Abandon()
    {
        // Works on a snapshot so that Abandon runs on each session without the lock. The sessions
        // stay registered afterwards; only the other calls take them out of the map.
        std::vector<KestrelExportPtr> sessions;
        {
            std::lock_guard<tarncore::threads::RecursiveMutex> lock(mMutex);
            for (const auto& entry : mSessions)
                sessions.push_back(entry.second);
        }
        for (const KestrelExportPtr& session : sessions)
            session->Abandon();
    }

    void Clear()
    {
        std::lock_guard<tarncore::threads::RecursiveMutex> lock(mMutex);
        mSessions.clear();
    }

    void CompressAndWriteFrame(Responder responder, const tarncore::utility::Guid& id, const Guid& frame,
                               uint32_t frameNumber, uint32_t frameCount, bool flag)
    {
        // A Guid with no session is passed over here, and the caller is not told, unlike in the
        // audio call below.
        if (KestrelExportPtr session = Find(id))
            session->CompressAndWriteFrame(responder, frame, frameNumber, frameCount, flag);
    }

    // Returns false when the Guid names no session.
    bool CompressAndWriteAudio(Responder responder, const tarncore::utility::Guid& id, const Guid& block,
                               uint64_t startSample, uint64_t sampleCount)
    {
        KestrelExportPtr session = Find(id);
        if (!session)
            return false;
        session->CompressAndWriteAudio(responder, block, startSample, sampleCount);
        // True means only that a session was found and given the request, not that the audio was
        // written.
        return true;
    }

    void ExportCompleted(Responder responder, const tarncore::utility::Guid& id, int32_t clientResult)
    {
        if (KestrelExportPtr session = Find(id))
            session->ExportCompleted(responder, clientResult);
    }

    void SendProgress(Responder responder, const tarncore::utility::Guid& id)
    {
        if (KestrelExportPtr session = Find(id))
            session->SendProgress(responder);
    }

    void ShouldCancel(const tarncore::utility::Guid& id)
    {
        if (KestrelExportPtr session = Find(id))
            session->ShouldCancel();
    }

private:
    KestrelExportPtr Find(const tarncore::utility::Guid& id)
    {
        // The returned pointer is copied before the guard is released, so the reference is counted
        // before another thread can erase the entry.
        std::lock_guard<tarncore::threads::RecursiveMutex> lock(mMutex);
        auto found = mSessions.find(id);
        return found == mSessions.end() ? KestrelExportPtr() : found->second;
    }

    tarncore::threads::RecursiveMutex mMutex;
    std::map<tarncore::utility::Guid, KestrelExportPtr> mSessions;
};

boost::shared_ptr<ExportInstanceManager> GetExportInstanceManager()
{
    // Created on the first call; the language makes that initialisation happen once even when
    // several threads arrive together.
    static boost::shared_ptr<ExportInstanceManager> manager(new ExportInstanceManager);
    return manager;
}
} // namespace
} // namespace KestrelServer::Export

namespace KestrelServer
{
using Export::GetExportInstanceManager;

ExportSessionPtr MakeExportSession(const Guid& instance, const QTStartExportData& params)
{
    ExportSessionPtr session(new Export::KestrelExport);
    // Has to come before StartExportBody, because Register asks the session itself for the Guid it
    // files it under.
    session->SetParams(instance, params);
    return session;
}

void StartExportBody(Responder responder, ExportSessionPtr session)
{
    // Registered before it starts, so that a request naming this Guid can find the session as soon
    // as Start is running.
    GetExportInstanceManager()->Register(session);
    session->Start(responder);
}

void CompressAndWriteFrameBody(Responder responder, Guid exportInstance, Guid frame, uint32_t frameNumber,
                               uint32_t frameCount, bool flag)
{
    GetExportInstanceManager()->CompressAndWriteFrame(responder, exportInstance, frame, frameNumber,
                                                      frameCount, flag);
}

void CompressAndWriteAudioBody(Responder responder, Guid exportInstance, Guid audioBlock,
                               uint64_t startSample, uint64_t sampleCount)
{
    // Not guarded (the answer may come from a later request); a Guid that names no session is answered here
    // so that the client is never left waiting.
    if (!GetExportInstanceManager()->CompressAndWriteAudio(responder, exportInstance, audioBlock, startSample,
                                                           sampleCount))
        AnswerNoResponse(responder, "CompressAndWriteAudio");
}

void ExportServerProgressPulseBody(Responder responder, Guid exportInstance)
{
    GetExportInstanceManager()->SendProgress(responder, exportInstance);
}

void ExportServerShouldCancelBody(Guid exportInstance)
{
    GetExportInstanceManager()->ShouldCancel(exportInstance);
}

void ExportCompletedBody(Responder responder, Guid exportInstance, int32_t clientResult)
{
    // The order matters: once Remove has run, the lookup inside ExportCompleted would find no
    // session and the client's result would never reach it.
    GetExportInstanceManager()->ExportCompleted(responder, exportInstance, clientResult);
    GetExportInstanceManager()->Remove(exportInstance);
}

void ClearExportRegistry()
{
    // Drops the registry's references without calling Abandon on the sessions; one that a request
    // is still using lives until that request lets go of it.
    GetExportInstanceManager()->Clear();
}

void AbandonExports()
{
    // Tells every registered session to abandon its work but leaves the map as it is; emptying it
    // is the job of ClearExportRegistry.
    GetExportInstanceManager()->Abandon();
}
} // namespace KestrelServer
