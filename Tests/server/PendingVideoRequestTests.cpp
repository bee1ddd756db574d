/*
 * Drives ServerImpl's queue of GetMovieVideo requests directly, with the test thread standing in
 * as the main thread. A request is queued and the work to serve it is posted to the event loop, so
 * nothing is served until Drain runs that loop. In between, a test can cancel requests or count
 * the waiting ones. Replies land in one RecordingReplyChannel per test, and the message id given
 * to Request tells which request each reply belongs to.
 */
#include "RecordingReplyChannel.h"
#include "server/ServerImpl.h"
#include "tarncore/Threads.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace KestrelServer;
using tarncore::utility::Guid;

namespace
{
class PendingVideoRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::unsetenv("TETHER_MANAGER_ADDRESS"); // runs unregistered
        // Registered before the server exists, so the work it posts waits on a loop that only
        // Drain runs.
        mLoop = tarncore::threads::RegisterCurrentThreadAsMainThread();
        mServer = std::make_unique<ServerImpl>(tarncore::utility::AsciiToUTF16("queue test"));
    }
    void TearDown() override
    {
        mServer->StopServing();
        mServer.reset();
    }

    // Runs everything posted so far on this (main) thread.
    void Drain()
    {
        // The stop is posted behind the work already waiting, so Run gets through that work before
        // it returns.
        mLoop->Post([this] { mLoop->Stop(); });
        mLoop->Run();
        // The stopped loop is replaced, so a later Drain in the same test posts to and runs the
        // new one.
        mLoop = tarncore::threads::RegisterCurrentThreadAsMainThread();
    }

    tarnmarshal::Responder Request(uint64_t id, const Guid& movie, const Guid& frame)
    {
        tarnmarshal::Responder r = MakeResponder(mChannel, id, "GetMovieVideo");
        mServer->GetMovieVideo(r, movie, frame, 0, tarnmediatypes::PixelFormat{}, 16, 16);
        return r;
    }

    boost::shared_ptr<tarncore::threads::AsyncEventLoopAdaptor> mLoop;
    std::unique_ptr<ServerImpl> mServer;
    boost::shared_ptr<RecordingReplyChannel> mChannel = boost::make_shared<RecordingReplyChannel>();
};
} // namespace

TEST_F(PendingVideoRequests, CancelledRequestIsAnsweredMinusOneAndTheOthersAreServedOldestFirst)
{
    Guid movie = Guid::CreateUnique();
    Guid f1 = Guid::CreateUnique(), f2 = Guid::CreateUnique(), f3 = Guid::CreateUnique();
    Request(1, movie, f1);
    Request(2, movie, f2);
    Request(3, movie, f3);
    EXPECT_EQ(mServer->PendingVideoRequestCount(), 3u);

    mServer->CancelMovieVideo(movie, f2);
    // The cancel is answered at once: this reply is there although the loop has not run yet.
    auto replies = mChannel->Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].msgid, 2u);
    ASSERT_FALSE(replies[0].isError);
    EXPECT_EQ(ReplyValueAsSigned(replies[0]), -1);

    Drain();
    // Replies returns a copy, so the list has to be fetched again to see what Drain added.
    replies = mChannel->Replies();
    ASSERT_EQ(replies.size(), 3u) << "each served request is answered once; the surplus call does nothing";
    EXPECT_EQ(replies[1].msgid, 1u);
    EXPECT_EQ(replies[2].msgid, 3u);
    EXPECT_EQ(mServer->PendingVideoRequestCount(), 0u);
}

TEST_F(PendingVideoRequests, ACancelRemovesOnlyTheOldestExactMatch)
{
    Guid movie = Guid::CreateUnique(), otherMovie = Guid::CreateUnique();
    Guid frame = Guid::CreateUnique();
    // Both requests name the same movie and frame, so only the message id shows which one the
    // cancel took.
    Request(1, movie, frame);
    Request(2, movie, frame);

    mServer->CancelMovieVideo(otherMovie, frame);          // movie differs
    mServer->CancelMovieVideo(movie, Guid::CreateUnique()); // frame differs
    EXPECT_TRUE(mChannel->Replies().empty());

    mServer->CancelMovieVideo(movie, frame);
    auto replies = mChannel->Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].msgid, 1u);
    EXPECT_EQ(mServer->PendingVideoRequestCount(), 1u);
    Drain();
}

TEST_F(PendingVideoRequests, ACancelAfterTheRequestWasTakenHasNoEffect)
{
    Guid movie = Guid::CreateUnique(), frame = Guid::CreateUnique();
    Request(1, movie, frame);
    Drain();
    // This single reply comes from serving the request; a cancel that still found it would add a
    // second one.
    ASSERT_EQ(mChannel->Replies().size(), 1u);
    mServer->CancelMovieVideo(movie, frame);
    EXPECT_EQ(mChannel->Replies().size(), 1u);
}

TEST_F(PendingVideoRequests, AServedRequestIsAnsweredByItsBodyNotByTheGuard)
{
    // The body answers a movie that is not open itself; the guard's -10000 never appears.
    Request(1, Guid::CreateUnique(), Guid::CreateUnique());
    Drain();
    auto replies = mChannel->Replies();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].isError);
    EXPECT_EQ(replies[0].code, -10004);
    EXPECT_EQ(replies[0].text, "The Movie Identifier is not currently open.");
}
