#include "tarncore/Threads.h"
#include "tarncore/ValueTree.h"

#include <atomic>
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tarncore::threads;
using namespace std::chrono_literals;

TEST(EventLoop, RunsPostedClosuresInOrderOnTheLoopThreadUntilStopped)
{
    AsyncEventLoopAdaptor loop;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop.Post([&, i] { order.push_back(i); });
        loop.Post([&] {
            ranOn = std::this_thread::get_id();
            loop.Stop();
        });
        loop.Post([&] { order.push_back(-1); }); // after the stop: never runs
    });
    loop.Run();
    poster.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(EventLoop, AnExceptionInAClosureDoesNotStopTheLoop)
{
    AsyncEventLoopAdaptor loop;
    bool after = false;
    loop.Post([] { throw std::runtime_error("boom"); });
    loop.Post([&] {
        after = true;
        loop.Stop();
    });
    loop.Run();
    EXPECT_TRUE(after);
}

TEST(EventLoop, StopBeforeRunReturnsAtOnce)
{
    AsyncEventLoopAdaptor loop;
    loop.Stop();
    loop.Run();
    EXPECT_TRUE(loop.IsStopped());
}

TEST(EventLoop, TimersRepeatUntilCancelled)
{
    AsyncEventLoopAdaptor loop;
    int fired = 0;
    AsyncEventLoopAdaptor::TimerID id = 0;
    id = loop.StartTimer(5ms, [&] {
        if (++fired == 3)
        {
            loop.CancelTimer(id);
            loop.StartTimer(30ms, [&] { loop.Stop(); });
        }
    });
    loop.Run();
    EXPECT_EQ(fired, 3);
}

TEST(MainThread, RegistrationMakesTheCallingThreadMain)
{
    auto loop = RegisterCurrentThreadAsMainThread();
    EXPECT_EQ(GetRegisteredMainThread(), loop);
    EXPECT_TRUE(IsMainThread());
    bool otherIsMain = true;
    std::thread([&] { otherIsMain = IsMainThread(); }).join();
    EXPECT_FALSE(otherIsMain);
}

TEST(Gate, WaitTimesOutWhenClosedAndReturnsWhenOpened)
{
    Gate gate;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.Wait(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.Open();
    });
    EXPECT_TRUE(gate.Wait(5000ms));
    opener.join();
    gate.Close();
    EXPECT_FALSE(gate.IsOpen());
}

TEST(Ids, ProcessAndThreadIdsAreTheSystemOnes)
{
    EXPECT_EQ(GetCurrentProcessID(), uint32_t(::getpid()));
    uint32_t main = GetCurrentThreadID();
    uint32_t other = 0;
    std::thread([&] { other = GetCurrentThreadID(); }).join();
    EXPECT_NE(main, other);
}

TEST(ValueTree, EqualityDistinguishesSignedFromUnsignedAndComparesDeeply)
{
    using namespace tarncore::serialization;
    EXPECT_FALSE(ValuesEqual(boost::any(int64_t(1)), boost::any(uint64_t(1))));
    boost::any a = Object(), b = Object();
    AddToObject(a, "k", Array{MakeValue(int64_t(-1)), MakeValue(std::string("x"))});
    AddToObject(b, "k", Array{MakeValue(int64_t(-1)), MakeValue(std::string("x"))});
    EXPECT_TRUE(ValuesEqual(a, b));
    AddToObject(b, "k", Array{MakeValue(int64_t(-1)), MakeValue(std::string("y"))});
    EXPECT_FALSE(ValuesEqual(a, b));
    EXPECT_EQ(DescribeValue(a), "{\"k\": [-1, \"x\"]}");
}
