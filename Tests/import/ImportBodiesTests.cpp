// The import request bodies and the open-movie table, driven directly with a recording reply channel.
#include "MovieFixtures.h"
#include "RecordingReplyChannel.h"

#include "import/OpenMovieTable.h"
#include "import/SimpleImporterImpl.h"
#include "server/RequestBodies.h"
#include "server/ServerLibraries.h"

#include <gtest/gtest.h>

namespace
{
using namespace ImportTest;
using KestrelServer::GetOpenMovieTable;
using tarncore::serialization::Object;
using tarncore::utility::Guid;
using tarncore::utility::UTF8to16;

// Calls the request bodies as the server would, but with a channel that records the replies. Call
// runs one body and hands back its single reply, and Open builds on it to open a file and read the
// identifier out of the reply. That identifier is the key for later quiet, unquiet and close
// requests and for the table of open movies, which the tests inspect directly. The table is shared
// by all tests here, so it is emptied after each one.
const Object& ValueObject(const RecordedReply& reply)
{
    const auto& object = boost::any_cast<const Object&>(*reply.result);
    return boost::any_cast<const Object&>(*object.at("value"));
}

class ImportBodies : public ::testing::Test
{
protected:
    // Tests compare the size of the shared table, so movies left open by one would spoil the
    // counts of the next.
    void TearDown() override { KestrelServer::CloseAllMovies(); }

    // The replies are read as soon as the body returns, so a body has to answer before that, and
    // exactly once. With no reply the check fails and an empty record is returned, which avoids
    // calling front on an empty list.
    RecordedReply Call(const std::function<void(tarnmarshal::Responder)>& body)
    {
        auto channel = boost::make_shared<RecordingReplyChannel>();
        body(MakeResponder(channel, 7));
        auto replies = channel->Replies();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? RecordedReply() : replies.front();
    }

    // A file that cannot be opened is still answered with a normal reply, not an error. The
    // failure appears as ImporterSDKErrorResult, whose absence is read as 0, and as a missing
    // MovieIdentifier, which leaves the returned id null. MovieProperties is expected in both
    // cases.
    Guid Open(const std::string& path, int64_t* code = nullptr)
    {
        RecordedReply reply =
            Call([&](tarnmarshal::Responder r)
                 { KestrelServer::OpenMovieFromFileBody(r, UTF8to16(path), false, false, false); });
        EXPECT_FALSE(reply.isError);
        const Object& value = ValueObject(reply);
        EXPECT_EQ(value.count("MovieProperties"), 1u);
        if (code)
            *code = value.count("ImporterSDKErrorResult")
                        ? boost::any_cast<int64_t>(*value.at("ImporterSDKErrorResult"))
                        : 0;
        Guid id;
        if (value.count("MovieIdentifier"))
        {
            EXPECT_TRUE(
                Guid::StringToGUID(boost::any_cast<const std::string&>(*value.at("MovieIdentifier")), id));
        }
        return id;
    }

    // Close, quiet and unquiet must all refuse an unknown identifier with this same code and text.
    void ExpectNotOpen(const RecordedReply& reply)
    {
        EXPECT_TRUE(reply.isError);
        EXPECT_EQ(reply.code, -10004);
        EXPECT_EQ(reply.text, "The Movie Identifier is not currently open.");
    }

    TempDir mFolder;
};

TEST_F(ImportBodies, OpeningTheSameFileTwiceGivesTwoIndependentMovies)
{
    std::string path = WriteMovie(mFolder, "twice.mov", MovieSpec());
    Guid first = Open(path), second = Open(path);
    EXPECT_FALSE(first.IsNull());
    EXPECT_FALSE(second.IsNull());
    EXPECT_NE(first, second);
    ASSERT_EQ(GetOpenMovieTable().size(), 2u);
    EXPECT_NE(GetOpenMovieTable()[first].Get(), GetOpenMovieTable()[second].Get());

    RecordedReply quiet = Call([&](tarnmarshal::Responder r) { KestrelServer::QuietMovieBody(r, first); });
    EXPECT_FALSE(quiet.isError);
    EXPECT_EQ(quiet.result, nullptr) << "a simple OK";
    // Quieting leaves the entry in the table and only releases its movie, so the importer can
    // still be looked up and its pointer used again after the unquiet request.
    auto* quietImpl = dynamic_cast<QTSpecific::SimpleImporterImpl*>(GetOpenMovieTable()[first].Get());
    auto* otherImpl = dynamic_cast<QTSpecific::SimpleImporterImpl*>(GetOpenMovieTable()[second].Get());
    EXPECT_EQ(quietImpl->GetMovie(), nullptr);
    EXPECT_NE(otherImpl->GetMovie(), nullptr);
    RecordedReply unquiet =
        Call([&](tarnmarshal::Responder r) { KestrelServer::UnquietMovieBody(r, first); });
    EXPECT_FALSE(unquiet.isError);
    EXPECT_NE(quietImpl->GetMovie(), nullptr);
}

TEST_F(ImportBodies, AClosedMovieIsNotOpenForAnyRequest)
{
    Guid id = Open(WriteMovie(mFolder, "close.mov", MovieSpec()));
    RecordedReply close = Call([&](tarnmarshal::Responder r) { KestrelServer::CloseMovieBody(r, id); });
    EXPECT_FALSE(close.isError);
    EXPECT_TRUE(GetOpenMovieTable().empty());
    // Closing twice is an error the second time, since the first close removed the entry.
    ExpectNotOpen(Call([&](tarnmarshal::Responder r) { KestrelServer::CloseMovieBody(r, id); }));
    ExpectNotOpen(Call([&](tarnmarshal::Responder r) { KestrelServer::QuietMovieBody(r, id); }));
    ExpectNotOpen(Call([&](tarnmarshal::Responder r) { KestrelServer::UnquietMovieBody(r, id); }));
}

TEST_F(ImportBodies, AFailedOpenAnswersItsCodeAndEntersNothing)
{
    int64_t code = -1;
    Guid id = Open(mFolder.File("missing.mov"), &code);
    EXPECT_EQ(code, 10);
    EXPECT_TRUE(id.IsNull());
    EXPECT_TRUE(GetOpenMovieTable().empty());
}

TEST_F(ImportBodies, CloseAllMoviesReleasesEveryImporter)
{
    std::string path = WriteMovie(mFolder, "all.mov", MovieSpec());
    Open(path);
    Open(path);
    // This extra reference keeps the importer alive once the table is emptied, so its count can
    // still be read. It is 2 while the table and this variable both hold it, and 1 afterwards.
    QTSpecific::SimpleImporterRef kept = GetOpenMovieTable().begin()->second;
    auto* impl = dynamic_cast<QTSpecific::SimpleImporterImpl*>(kept.Get());
    EXPECT_EQ(impl->RefCount(), 2);
    KestrelServer::CloseAllMovies();
    EXPECT_TRUE(GetOpenMovieTable().empty());
    EXPECT_EQ(impl->RefCount(), 1) << "the table let go of its reference";
}
} // namespace
