// Shared blocks between real processes: the peer executable is the other side.
#include "BlockPattern.h"
#include "tether/ProcessCoordination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so that the peer runs with this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace pc = processcoordination;
using tarncore::utility::Guid;
using namespace std::chrono_literals;

namespace
{
constexpr uint64_t k64MiB = 64ull << 20;

// On Linux a shared memory object is a file in /dev/shm. The object name already begins with a
// slash, so plain concatenation gives a path such as /dev/shm/tether-0a1b2c3d-....
std::string ShmPath(const Guid& guid)
{
    return "/dev/shm" + pc::SharedMemoryName(guid);
}

bool Exists(const std::string& path)
{
    // The struct keyword is required: stat is also the name of the function called below, which
    // hides the type.
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0;
}

// This process's temporary objects (other tests run beside this one).
std::set<std::string> TemporaryObjects()
{
    // The process id in the prefix separates these objects from those of peers and of tests in
    // other processes; the closing dash keeps process 12 from matching the objects of process 123.
    const std::string prefix = "tether-tmp-" + std::to_string(getpid()) + "-";
    std::set<std::string> names;
    if (DIR* dir = opendir("/dev/shm"))
    {
        while (dirent* entry = readdir(dir))
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// The peer executable with its standard input and output on pipes.
class Peer
{
public:
    explicit Peer(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of every peer except for the two copies made
        // below. If a second peer inherited the write end of the first one's input, closing it
        // here would not give the first peer end of file, and it would go on waiting.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry close-on-exec, so descriptors 0 and 1 survive into
        // the peer while the originals are closed there.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> all{TETHER_BLOCK_PEER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings inside all, so all must not change or go away before
        // posix_spawn returns.
        for (auto& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The peer's ends are closed on this side. With out[1] left open here, ReadLine would not
        // see end of file when the peer exits and would sit out its whole timeout.
        close(in[0]);
        close(out[1]);
        mInput = in[1];
        mOutput = out[0];
    }
    ~Peer()
    {
        // A closed input ends a publishing peer cleanly; one that does not end in time is killed.
        CloseInput();
        // Polls for up to 500 times 10 ms, about five seconds. Setting mPid to -1 once the peer is
        // reaped ends the loop and also skips the kill below.
        for (int i = 0; i < 500 && mPid > 0; ++i)
        {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid)
                mPid = -1;
            else
                std::this_thread::sleep_for(10ms);
        }
        if (mPid > 0)
        {
            kill(mPid, SIGKILL);
            // A killed process stays a zombie until it is waited for, so its status is collected
            // here and dropped.
            Wait();
        }
        if (mOutput >= 0)
            close(mOutput);
    }

    bool Started() const { return mPid > 0; }

    // One line of output, or "" when none came in time.
    std::string ReadLine(std::chrono::milliseconds timeout = 10s)
    {
        // One deadline covers all rounds of the loop, so output that trickles in without a newline
        // cannot extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // The buffer is searched before the pipe is read, because one read may bring several
            // lines: after "waiting\ntaken" this call returns "waiting" and leaves "taken" for the
            // next one.
            auto newline = mBuffer.find('\n');
            if (newline != std::string::npos)
            {
                std::string line = mBuffer.substr(0, newline);
                mBuffer.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{mOutput, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0)
                return "";
            char chunk[256];
            // A return of 0 means the peer closed its output. An unfinished last line is then not
            // returned but stays in mBuffer.
            ssize_t n = read(mOutput, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            mBuffer.append(chunk, size_t(n));
        }
    }

    // May be called repeatedly, as the destructor does after a test has called it. End of file on
    // its input is what lets a publishing peer leave its read loop, shut its client down and exit.
    void CloseInput()
    {
        if (mInput >= 0)
            close(mInput);
        mInput = -1;
    }

    // The exit status, or -1 when the peer did not exit normally.
    int Wait()
    {
        if (mPid <= 0)
            return -1;
        int status = 0;
        pid_t pid = mPid;
        // Cleared before waiting, since a reaped process id may be reused by the system: neither a
        // second Wait nor the destructor may then wait for it or signal it.
        mPid = -1;
        // This wait has no time limit. A publishing peer needs CloseInput first, or both processes
        // would wait for each other.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

private:
    // Positive only while there is a started peer that has not been waited for.
    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
    // Bytes read from the pipe but not yet returned as a line.
    std::string mBuffer;
};

// What the arrival callback saw.
struct Arrivals
{
    // Guards all fields below, which the library's thread writes while the test thread waits or
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    int completions = 0;
    // True only if exactly one callback had been counted when the completion ran, so a completion
    // that comes first leaves it false.
    bool completionAfterCallback = false;
    Guid guid;
    // Starts at a value different from the 0 the tests expect, so a callback that never ran cannot
    // pass for a successful one.
    int result = 99;
    std::thread::id thread;
    pc::BinaryReferencePtr block;

    // The returned function holds a pointer to this object, so the object must outlive the
    // registration: the callback has to have run, or the registration be cancelled or dropped by a
    // shut-down, before the object goes.
    pc::ArrivalCallback Callback()
    {
        return [this](const Guid& g, pc::BinaryReferencePtr reference, int code)
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
            guid = g;
            result = code;
            thread = std::this_thread::get_id();
            block = reference;
            changed.notify_all();
        };
    }
    pc::CompletionFunction Completion()
    {
        return [this]
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++completions;
            completionAfterCallback = count == 1;
            changed.notify_all();
        };
    }
    // Returns as soon as the count is reached, and further arrivals also satisfy it. A test that
    // wants exactly one has to wait a little longer and check the count itself.
    bool WaitForCount(int wanted, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return count >= wanted; });
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
};

class ProcessCoordinationTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(pc::InitializeClient()); }
    void TearDown() override
    {
        // Some tests have already shut the client down, so this may be a repeated call. The names
        // are unlinked afterwards to clear whatever the shut-down left, such as blocks published
        // by a peer; for a name already gone shm_unlink merely fails, and that is ignored.
        pc::UninitializeClient();
        for (const Guid& guid : mGuids)
            shm_unlink(pc::SharedMemoryName(guid).c_str());
    }

    // Each name used by a test should come from here, so that TearDown can remove it even when an
    // assertion ends the test early. The copy returned stays valid when the vector grows.
    Guid NewGuid()
    {
        mGuids.push_back(Guid::CreateUnique());
        return mGuids.back();
    }

    // Publishes a patterned block from this process.
    int PublishHere(const Guid& guid, uint64_t size, uint32_t seed)
    {
        pc::WritableBinaryReferencePtr block;
        int result = pc::GetWritableBinaryData(size, block);
        if (result != pc::kResultOK)
            return result;
        // A missing block or a wrong size is turned into a failing result, so the caller's
        // comparison with kResultOK reports it.
        if (!block || block->GetSize() != size)
            return -100;
        blocktest::FillPattern(block->GetWritableData(), size, seed);
        // The write pointer is given back before publishing; from here on GetWritableData returns
        // null for this block.
        block->ReleaseWritableData();
        return pc::PutCompletedBinaryData(guid, block, false);
    }

    std::vector<Guid> mGuids;
};

class BlockSizeTest : public ProcessCoordinationTest, public ::testing::WithParamInterface<uint64_t>
{
};

// The peer stays alive while the block is taken, because its shut-down would remove an untaken
// block. The bytes are then compared twice, before and after the peer has exited.
TEST_P(BlockSizeTest, BlockPublishedByAnotherProcessIsTakenWithItsBytes)
{
    const uint64_t size = GetParam();
    Guid guid = NewGuid();
    Peer publisher({"publish", guid.AsUTF8String(), std::to_string(size), "7"});
    ASSERT_TRUE(publisher.Started());
    // The line is printed after the publication, so once it has been read the request below must
    // find the block and need not wait. The 0 is the printed value of kResultOK.
    ASSERT_EQ(publisher.ReadLine(), "published 0");

    Arrivals arrivals;
    pc::BinaryReferencePtr block;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, arrivals.Callback(), block, pc::CompletionFunction()),
        pc::kResultOK);
    // Holds for size 0 as well: an empty block is still delivered as an object, not as a null
    // reference.
    ASSERT_TRUE(block);
    EXPECT_EQ(block->GetSize(), size);
    EXPECT_EQ(blocktest::FirstMismatch(block->GetData(), block->GetSize(), 7), -1);
    EXPECT_FALSE(Exists(ShmPath(guid))) << "a taken block keeps no name";

    publisher.CloseInput();
    EXPECT_EQ(publisher.Wait(), 0);
    EXPECT_EQ(arrivals.Count(), 0) << "a block given at once calls no callback";
    // The mapping outlives the publisher and its shut-down.
    EXPECT_EQ(blocktest::FirstMismatch(block->GetData(), block->GetSize(), 7), -1);
}

// The reverse direction: the block exists before the peer starts, so the peer must report
// "immediate" and its timeout never comes into play.
TEST_P(BlockSizeTest, BlockPublishedHereIsTakenByAnotherProcess)
{
    const uint64_t size = GetParam();
    Guid guid = NewGuid();
    ASSERT_EQ(PublishHere(guid, size, 3), pc::kResultOK);

    Peer consumer({"fetch", guid.AsUTF8String(), "3", "5000"});
    ASSERT_TRUE(consumer.Started());
    EXPECT_EQ(consumer.ReadLine(), "taken immediate " + std::to_string(size) + " ok");
    EXPECT_EQ(consumer.Wait(), 0);
    EXPECT_FALSE(Exists(ShmPath(guid)));
}

// The sizes cover an empty block, a single byte, 4099 bytes, which is three more than a 4096-byte
// page, and a block of many pages.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizeTest, ::testing::Values(0u, 1u, 4099u, k64MiB));

class WaitingTest : public ProcessCoordinationTest, public ::testing::WithParamInterface<bool>
{
};

// Registers first and publishes afterwards, from a peer or from this process according to the
// parameter; both ways must lead to the same single delivery.
TEST_P(WaitingTest, WaitedForBlockIsDeliveredOnceOnTheLibraryThread)
{
    const bool publishElsewhere = GetParam();
    Guid guid = NewGuid();
    Arrivals arrivals;
    pc::BinaryReferencePtr block;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, arrivals.Callback(), block, arrivals.Completion()),
        pc::kResultRegistered);
    EXPECT_FALSE(block);

    // Declared outside the branch so that the peer lives until the end of the test. Ending it
    // earlier could remove the block before it is taken.
    std::unique_ptr<Peer> publisher;
    if (publishElsewhere)
    {
        publisher =
            std::make_unique<Peer>(std::vector<std::string>{"publish", guid.AsUTF8String(), "100000", "5"});
        ASSERT_EQ(publisher->ReadLine(), "published 0");
    }
    else
    {
        ASSERT_EQ(PublishHere(guid, 100000, 5), pc::kResultOK);
    }

    ASSERT_TRUE(arrivals.WaitForCount(1));
    // WaitForCount wakes on the callback itself, while the completion follows it. The pause leaves
    // time for that completion and for a wrong second delivery to show up.
    std::this_thread::sleep_for(300ms);
    // The fields are read directly from here on, so the lock is held to the end. Count() must not
    // be called under it, since it locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(arrivals.mutex);
    EXPECT_EQ(arrivals.count, 1);
    EXPECT_EQ(arrivals.guid, guid);
    EXPECT_EQ(arrivals.result, 0);
    EXPECT_NE(arrivals.thread, std::this_thread::get_id());
    ASSERT_TRUE(arrivals.block);
    EXPECT_EQ(arrivals.block->GetSize(), 100000u);
    EXPECT_EQ(blocktest::FirstMismatch(arrivals.block->GetData(), 100000, 5), -1);
    EXPECT_EQ(arrivals.completions, 1);
    EXPECT_TRUE(arrivals.completionAfterCallback);
    EXPECT_FALSE(Exists(ShmPath(guid)));
}

// The generator gives the two cases readable names; GoogleTest requires them to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Publishers, WaitingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OtherProcess" : "SameProcess"; });

TEST_F(ProcessCoordinationTest, BlockWaitedForByAnotherProcessIsDeliveredThere)
{
    Guid guid = NewGuid();
    Peer consumer({"fetch", guid.AsUTF8String(), "9", "10000"});
    // The peer prints this only after registering, so the publication below is certain to come
    // later and the answer has to be "notified", not "immediate".
    ASSERT_EQ(consumer.ReadLine(), "waiting");
    ASSERT_EQ(PublishHere(guid, 12345, 9), pc::kResultOK);
    EXPECT_EQ(consumer.ReadLine(), "taken notified 12345 ok");
    EXPECT_EQ(consumer.Wait(), 0);
}

TEST_F(ProcessCoordinationTest, OnlyOneOfTwoWaitingProcessesGetsTheBlock)
{
    Guid guid = NewGuid();
    Peer first({"fetch", guid.AsUTF8String(), "2", "1500"});
    Peer second({"fetch", guid.AsUTF8String(), "2", "1500"});
    // Both peers must be registered before the block is published; otherwise one could take it at
    // once and the test would not exercise two waiting processes.
    ASSERT_EQ(first.ReadLine(), "waiting");
    ASSERT_EQ(second.ReadLine(), "waiting");
    ASSERT_EQ(PublishHere(guid, 4096, 2), pc::kResultOK);

    // Which peer wins is not fixed, so lines and statuses are compared as multisets. The loser
    // reports after its 1500 ms, well within the 10 s that ReadLine allows.
    std::multiset<std::string> outcomes{first.ReadLine(), second.ReadLine()};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"taken notified 4096 ok", "timeout"}));
    std::multiset<int> statuses{first.Wait(), second.Wait()};
    EXPECT_EQ(statuses, (std::multiset<int>{0, 2}));
}

TEST_F(ProcessCoordinationTest, TakenBlockIsNotGivenAgain)
{
    Guid guid = NewGuid();
    ASSERT_EQ(PublishHere(guid, 64, 1), pc::kResultOK);
    Arrivals arrivals;
    pc::BinaryReferencePtr block;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, arrivals.Callback(), block, pc::CompletionFunction()),
        pc::kResultOK);
    ASSERT_TRUE(block);

    pc::BinaryReferencePtr again;
    // Taking the block removed its name, so a second request for the same guid finds nothing and
    // becomes a registration, even though the first reference is still held.
    EXPECT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, arrivals.Callback(), again, pc::CompletionFunction()),
        pc::kResultRegistered);
    EXPECT_FALSE(again);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(arrivals.Count(), 0);
    // The callback points at arrivals, which is destroyed before TearDown shuts the client down,
    // so the registration has to go first.
    pc::CancelNotification(guid);
}

class UmaskTest : public ProcessCoordinationTest, public ::testing::WithParamInterface<mode_t>
{
};

TEST_P(UmaskTest, PublishedBlockIsOwnerOnlyWhateverTheUmask)
{
    Guid guid = NewGuid();
    // The umask belongs to the whole process. It is put back before any assertion can leave the
    // test, so a failure does not affect later tests.
    mode_t previous = umask(GetParam());
    int result = PublishHere(guid, 5000, 4);
    umask(previous);
    ASSERT_EQ(result, pc::kResultOK);

    struct stat info
    {
    };
    ASSERT_EQ(stat(ShmPath(guid).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask 07777 includes the set-id and sticky bits, so these have to be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_size, 5000);
}

// With umask 0 too generous a creation mode would show unchanged. With 0377 a creation mode of
// 0600 alone would leave 0400, so the expected 0600 is reached only if the mode does not depend on
// the umask.
INSTANTIATE_TEST_SUITE_P(Umasks, UmaskTest, ::testing::Values(mode_t(0), mode_t(022), mode_t(0377)));

TEST_F(ProcessCoordinationTest, BlockAppearsUnderItsNameOnlyByRenameWhenComplete)
{
    Guid guid = NewGuid();
    // Directory events carry bare file names, so the leading slash of the object name is dropped.
    const std::string finalName = pc::SharedMemoryName(guid).substr(1);
    // Non-blocking, so the read loop further down ends when the queue is empty instead of waiting
    // for another event. The watch has to be in place before the block is created, or early events
    // would be missed.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, "/dev/shm", IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE),
              0);

    const auto before = TemporaryObjects();
    pc::WritableBinaryReferencePtr block;
    ASSERT_EQ(pc::GetWritableBinaryData(1 << 20, block), pc::kResultOK);
    auto during = TemporaryObjects();
    // Comparing with the names seen before isolates the object made by this one request, whose
    // temporary name the test cannot know in advance.
    std::vector<std::string> created;
    for (const auto& name : during)
        if (!before.count(name))
            created.push_back(name);
    ASSERT_EQ(created.size(), 1u) << "the block is written under one temporary name";
    struct stat info
    {
    };
    ASSERT_EQ(stat(("/dev/shm/" + created[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 1 << 20);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Only the first half is written before the check for the final name, so the check falls in
    // the middle of writing. The second call fills the whole block again from position 0.
    blocktest::FillPattern(block->GetWritableData(), 1 << 19, 8);
    EXPECT_FALSE(Exists(ShmPath(guid))) << "nothing under the final name while it is written";
    blocktest::FillPattern(block->GetWritableData(), 1 << 20, 8);
    block->ReleaseWritableData();
    ASSERT_EQ(pc::PutCompletedBinaryData(guid, block, false), pc::kResultOK);
    EXPECT_FALSE(Exists("/dev/shm/" + created[0]));

    // The final name's only event is the arrival end of a rename from the temporary name.
    std::map<uint32_t, std::string> movedFrom;
    // Both halves of a rename carry the same cookie. It links the arrival under the final name to
    // the entry in movedFrom that holds the old name.
    std::vector<std::pair<uint32_t, uint32_t>> finalEvents; // mask, cookie
    // Events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[16384];
    ssize_t length;
    while ((length = read(watch, buffer, sizeof buffer)) > 0)
    {
        for (ssize_t offset = 0; offset < length;)
        {
            auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
            // Records vary in length: the fixed part is followed by len bytes of name, padded with
            // zeros. Stepping by both reaches the next record, and reading the name as a C string
            // drops the padding.
            offset += ssize_t(sizeof(inotify_event) + event->len);
            std::string name = event->len ? event->name : "";
            if (event->mask & IN_MOVED_FROM)
                movedFrom[event->cookie] = name;
            // The directory is shared with other processes, so events for unrelated names are
            // expected and skipped.
            if (name == finalName)
                finalEvents.emplace_back(event->mask, event->cookie);
        }
    }
    close(watch);
    ASSERT_EQ(finalEvents.size(), 1u);
    // Creating the object directly under the final name, or writing to it there, would have added
    // IN_CREATE or IN_CLOSE_WRITE events and failed the count above.
    EXPECT_EQ(finalEvents[0].first, uint32_t(IN_MOVED_TO));
    EXPECT_EQ(movedFrom[finalEvents[0].second], created[0]);

    int fd = shm_open(pc::SharedMemoryName(guid).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* data = mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, 0);
    // A mapping stays valid after its descriptor is closed.
    close(fd);
    ASSERT_NE(data, MAP_FAILED);
    EXPECT_EQ(blocktest::FirstMismatch(static_cast<uint8_t*>(data), 1 << 20, 8), -1);
    munmap(data, 1 << 20);
}

TEST_F(ProcessCoordinationTest, PublishingOverAnExistingBlockIsRefusedAndKeepsIt)
{
    Guid guid = NewGuid();
    ASSERT_EQ(PublishHere(guid, 2048, 1), pc::kResultOK);
    // The second block differs in both size and seed, so the checks below can tell which of the
    // two survived.
    EXPECT_EQ(PublishHere(guid, 4096, 2), pc::kResultFailed);

    pc::BinaryReferencePtr block;
    Arrivals unused;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, unused.Callback(), block, pc::CompletionFunction()),
        pc::kResultOK);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->GetSize(), 2048u);
    EXPECT_EQ(blocktest::FirstMismatch(block->GetData(), 2048, 1), -1);
}

// Sets up three leftovers: an untaken block of this process, a name it once published that now
// belongs to a peer's block, and a block never published. The shut-down must remove the first and
// the last and leave the second.
TEST_F(ProcessCoordinationTest, ShutDownRemovesOnlyWhatThisProcessLeftBehind)
{
    const auto before = TemporaryObjects();
    Guid untaken = NewGuid();
    Guid taken = NewGuid();
    ASSERT_EQ(PublishHere(untaken, 100, 1), pc::kResultOK);
    ASSERT_EQ(PublishHere(taken, 100, 2), pc::kResultOK);
    {
        Peer consumer({"fetch", taken.AsUTF8String(), "2", "5000"});
        EXPECT_EQ(consumer.ReadLine(), "taken immediate 100 ok");
        EXPECT_EQ(consumer.Wait(), 0);
    }
    // Someone else's block now has the taken block's name: it is not ours to remove.
    Peer other({"publish", taken.AsUTF8String(), "50", "6"});
    // Publishing under this name succeeds only because the consumer took the earlier block, which
    // freed the name.
    ASSERT_EQ(other.ReadLine(), "published 0");

    pc::WritableBinaryReferencePtr unpublished;
    ASSERT_EQ(pc::GetWritableBinaryData(100, unpublished), pc::kResultOK);
    EXPECT_EQ(TemporaryObjects().size(), before.size() + 1);

    pc::UninitializeClient();
    EXPECT_FALSE(Exists(ShmPath(untaken)));
    EXPECT_TRUE(Exists(ShmPath(taken)));
    EXPECT_EQ(TemporaryObjects(), before);
    // The reference outlives the client that made it, so releasing it after the shut-down has to
    // work as well.
    unpublished.reset();

    ASSERT_TRUE(pc::InitializeClient());
    pc::BinaryReferencePtr block;
    Arrivals unused;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(taken, unused.Callback(), block, pc::CompletionFunction()),
        pc::kResultOK);
    ASSERT_TRUE(block);
    // Size 50 and seed 6 identify the peer's block; this process had published 100 bytes with seed
    // 2 under the same name.
    EXPECT_EQ(block->GetSize(), 50u);
    EXPECT_EQ(blocktest::FirstMismatch(block->GetData(), 50, 6), -1);
}

TEST_F(ProcessCoordinationTest, ShutDownDropsRegistrations)
{
    Guid guid = NewGuid();
    Arrivals arrivals;
    pc::BinaryReferencePtr block;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, arrivals.Callback(), block, pc::CompletionFunction()),
        pc::kResultRegistered);
    // Starting again right away leaves a running client, so the missing callback shows that the
    // registration was dropped and not merely that nothing was listening.
    pc::UninitializeClient();
    ASSERT_TRUE(pc::InitializeClient());

    Peer publisher({"publish", guid.AsUTF8String(), "10", "1"});
    ASSERT_EQ(publisher.ReadLine(), "published 0");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(arrivals.Count(), 0);
    // The peer is still running with its input open, so its own shut-down cannot have removed the
    // block yet.
    EXPECT_TRUE(Exists(ShmPath(guid))) << "nobody waits for it, so nobody takes it";
}

TEST_F(ProcessCoordinationTest, CancelledRegistrationIsNotCalledAndLeavesTheBlock)
{
    Guid guid = NewGuid();
    Arrivals arrivals;
    pc::BinaryReferencePtr block;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, arrivals.Callback(), block, pc::CompletionFunction()),
        pc::kResultRegistered);
    // Cancelled before the block exists. The client keeps running, so a surviving registration
    // would take the block and the final check for its name would fail.
    pc::CancelNotification(guid);

    Peer publisher({"publish", guid.AsUTF8String(), "10", "1"});
    ASSERT_EQ(publisher.ReadLine(), "published 0");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(arrivals.Count(), 0);
    EXPECT_TRUE(Exists(ShmPath(guid)));
}

TEST_F(ProcessCoordinationTest, CancelWaitsForACallbackThatIsRunning)
{
    Guid guid = NewGuid();
    std::atomic<bool> started{false}, finished{false};
    // Sets started, sleeps and only then sets finished, which opens a 300 ms window for the cancel
    // to fall into.
    auto slow = [&](const Guid&, pc::BinaryReferencePtr, int)
    {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    pc::BinaryReferencePtr block;
    ASSERT_EQ(pc::GetBinaryDataOrRegisterNotification(guid, slow, block, pc::CompletionFunction()),
              pc::kResultRegistered);
    ASSERT_EQ(PublishHere(guid, 10, 1), pc::kResultOK);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until the callback has been entered, for at most ten seconds; cancelling earlier could
    // simply prevent the call and prove nothing.
    while (!started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    pc::CancelNotification(guid);
    // Had the cancel returned without waiting, finished would still be false here. Callers rely on
    // this to destroy what a callback refers to once the cancel returns.
    EXPECT_TRUE(finished);
}

TEST_F(ProcessCoordinationTest, CallbackMayCancelAndShutDownFromInside)
{
    Guid guid = NewGuid();
    std::mutex mutex;
    std::condition_variable done;
    bool returned = false;
    // Runs on the library's own thread, where waiting for the running callback or for that thread
    // to end would mean waiting for itself. Both calls therefore have to return, and only then is
    // returned set.
    auto selfCancelling = [&](const Guid& g, pc::BinaryReferencePtr, int)
    {
        pc::CancelNotification(g);
        pc::UninitializeClient();
        std::lock_guard<std::mutex> lock(mutex);
        returned = true;
        done.notify_all();
    };
    pc::BinaryReferencePtr block;
    ASSERT_EQ(pc::GetBinaryDataOrRegisterNotification(guid, selfCancelling, block, pc::CompletionFunction()),
              pc::kResultRegistered);
    ASSERT_EQ(PublishHere(guid, 10, 1), pc::kResultOK);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, 10s, [&] { return returned; }));
    lock.unlock();
    pc::WritableBinaryReferencePtr writable;
    // Shows that the shut-down requested inside the callback took effect for the whole process.
    EXPECT_EQ(pc::GetWritableBinaryData(10, writable), pc::kResultNotInitialized);
}

TEST_F(ProcessCoordinationTest, CallsWithoutInitializeAreRefused)
{
    pc::UninitializeClient();
    Guid guid = NewGuid();
    pc::BinaryReferencePtr block;
    Arrivals unused;
    EXPECT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, unused.Callback(), block, pc::CompletionFunction()),
        pc::kResultNotInitialized);
    EXPECT_FALSE(block);
    pc::WritableBinaryReferencePtr writable;
    EXPECT_EQ(pc::GetWritableBinaryData(10, writable), pc::kResultNotInitialized);
    EXPECT_FALSE(writable);

    ASSERT_TRUE(pc::InitializeClient());
    // This block is made while the client runs and offered after it has stopped, so publishing
    // must check the client's state and not just the block.
    ASSERT_EQ(pc::GetWritableBinaryData(10, writable), pc::kResultOK);
    pc::UninitializeClient();
    EXPECT_EQ(pc::PutCompletedBinaryData(guid, writable, false), pc::kResultNotInitialized);
    EXPECT_FALSE(Exists(ShmPath(guid)));
}

// Implements the interface over plain memory, without a shared object behind it. It serves to
// check that publishing refuses a block that did not come from GetWritableBinaryData.
class ForeignWritable : public pc::WritableBinaryReference
{
public:
    uint64_t GetSize() const override { return sizeof mBytes; }
    uint8_t* GetWritableData() override { return mBytes; }
    void ReleaseWritableData() override {}

private:
    uint8_t mBytes[8] = {};
};

TEST_F(ProcessCoordinationTest, BadRequestsAreRefusedAndPublishNothing)
{
    Guid guid = NewGuid();
    EXPECT_EQ(pc::PutCompletedBinaryData(guid, pc::WritableBinaryReferencePtr(), false), pc::kResultFailed);
    EXPECT_EQ(pc::PutCompletedBinaryData(guid, pc::WritableBinaryReferencePtr(new ForeignWritable), false),
              pc::kResultFailed);
    EXPECT_FALSE(Exists(ShmPath(guid)));

    pc::BinaryReferencePtr block;
    EXPECT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, pc::ArrivalCallback(), block, pc::CompletionFunction()),
        pc::kResultFailed)
        << "nothing to call when it arrives";

    // One written block is published once.
    pc::WritableBinaryReferencePtr writable;
    ASSERT_EQ(pc::GetWritableBinaryData(16, writable), pc::kResultOK);
    ASSERT_NE(writable->GetWritableData(), nullptr);
    writable->ReleaseWritableData();
    EXPECT_EQ(writable->GetWritableData(), nullptr) << "the pointer was given back";
    ASSERT_EQ(pc::PutCompletedBinaryData(guid, writable, false), pc::kResultOK);
    Guid other = NewGuid();
    // A fresh guid is used, so the refusal can only come from the block having been published
    // already and not from a name in use.
    EXPECT_EQ(pc::PutCompletedBinaryData(other, writable, true), pc::kResultFailed);
    EXPECT_FALSE(Exists(ShmPath(other)));
}

TEST_F(ProcessCoordinationTest, BlockLargerThanSharedMemoryIsRefusedCleanly)
{
    const auto before = TemporaryObjects();
    // The sizes are 2^50 bytes and 2^64 - 1, the largest 64-bit value, which would turn into -1 if
    // converted to a signed 64-bit length.
    for (uint64_t size : {uint64_t(1) << 50, ~uint64_t(0)})
    {
        pc::WritableBinaryReferencePtr writable;
        EXPECT_EQ(pc::GetWritableBinaryData(size, writable), pc::kResultFailed) << size;
        EXPECT_FALSE(writable);
    }
    EXPECT_EQ(TemporaryObjects(), before);
}

// Dropping the last reference is enough to remove the temporary object; no shut-down is needed.
TEST_F(ProcessCoordinationTest, UnpublishedBlockLeavesNoObjectWhenReleased)
{
    const auto before = TemporaryObjects();
    {
        pc::WritableBinaryReferencePtr writable;
        ASSERT_EQ(pc::GetWritableBinaryData(4096, writable), pc::kResultOK);
        EXPECT_EQ(TemporaryObjects().size(), before.size() + 1);
    }
    EXPECT_EQ(TemporaryObjects(), before);
}

// Blocks published from bytes written into a new object (never mapped by their publisher): another process
// takes each with its bytes, whatever the pieces were; the object is owner-only whatever the umask; a name
// already there is refused and kept; nothing is made before InitializeClient; an untaken one goes with the
// shut-down; and no temporary object is left by any of it.
TEST_F(ProcessCoordinationTest, BlocksWrittenFromPiecesAreTakenWithTheirBytesAndFollowThePublishingRules)
{
    const auto before = TemporaryObjects();
    struct Layout
    {
        std::vector<uint64_t> pieces;
    };
    // The totals are 0, 0, 1, 4099, 8294464 and 70009 bytes. They include no piece at all, a
    // single empty piece and an empty piece between two others.
    const Layout layouts[] = {{{}}, {{0}}, {{1}}, {{64, 0, 4035}}, {{64, 8294400}}, {{3, 70000, 1, 5}}};
    for (const Layout& layout : layouts)
    {
        uint64_t size = 0;
        for (uint64_t piece : layout.pieces)
            size += piece;
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        // One pattern runs over the whole buffer and the pieces are consecutive slices of it: 64,
        // 0, 4035 start at offsets 0, 64 and 64. The peer checks the pattern from position 0, so a
        // lost or reordered piece shows up as wrong bytes.
        blocktest::FillPattern(bytes.data(), size, 9);
        std::vector<pc::BytePiece> pieces;
        uint64_t offset = 0;
        for (uint64_t piece : layout.pieces)
        {
            pieces.push_back({bytes.data() + offset, piece});
            offset += piece;
        }
        const Guid guid = NewGuid();
        // This umask would cut a creation mode of 0600 down to 0400. It is restored before the
        // assertion can leave the test.
        const mode_t previous = umask(0377);
        const int result = pc::PublishBinaryBytes(guid, pieces.data(), pieces.size());
        umask(previous);
        ASSERT_EQ(result, pc::kResultOK);
        struct stat info
        {
        };
        ASSERT_EQ(stat(ShmPath(guid).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(uint64_t(info.st_size), size);
        Peer consumer({"fetch", guid.AsUTF8String(), "9", "5000"});
        ASSERT_TRUE(consumer.Started());
        EXPECT_EQ(consumer.ReadLine(), "taken immediate " + std::to_string(size) + " ok");
        EXPECT_EQ(consumer.Wait(), 0);
    }

    const Guid kept = NewGuid();
    ASSERT_EQ(PublishHere(kept, 2048, 1), pc::kResultOK);
    const uint8_t other[16] = {};
    const pc::BytePiece piece{other, sizeof other};
    EXPECT_EQ(pc::PublishBinaryBytes(kept, &piece, 1), pc::kResultFailed);
    // A null pointer with a length above zero is refused; it must not be treated as an empty
    // piece.
    const pc::BytePiece missing{nullptr, 10};
    EXPECT_EQ(pc::PublishBinaryBytes(NewGuid(), &missing, 1), pc::kResultFailed);
    pc::BinaryReferencePtr block;
    Arrivals unused;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(kept, unused.Callback(), block, pc::CompletionFunction()),
        pc::kResultOK);
    EXPECT_EQ(block->GetSize(), 2048u);
    EXPECT_EQ(blocktest::FirstMismatch(block->GetData(), 2048, 1), -1);

    const Guid untaken = NewGuid();
    ASSERT_EQ(pc::PublishBinaryBytes(untaken, &piece, 1), pc::kResultOK);
    pc::UninitializeClient();
    EXPECT_FALSE(Exists(ShmPath(untaken))) << "an untaken block goes with the shut-down";
    const Guid late = NewGuid();
    EXPECT_EQ(pc::PublishBinaryBytes(late, &piece, 1), pc::kResultNotInitialized);
    EXPECT_FALSE(Exists(ShmPath(late)));
    // Compared after the refused calls and the shut-down, so a temporary object left by any of the
    // steps above would show here.
    EXPECT_EQ(TemporaryObjects(), before);
}

TEST_F(ProcessCoordinationTest, AudioBlockIsSeenAsChannelPlanes)
{
    // Three channels of four samples, channel after channel: sample f of channel c is c * 10 + f + 0.5.
    Guid guid = NewGuid();
    // 3 channels of 4 floats at 4 bytes each make 48 bytes, from which Init has to work out 4
    // samples per channel.
    pc::WritableBinaryReferencePtr writable;
    ASSERT_EQ(pc::GetWritableBinaryData(3 * 4 * sizeof(float), writable), pc::kResultOK);
    std::vector<float> samples;
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < 4; ++f)
            samples.push_back(float(c * 10 + f) + 0.5f);
    std::memcpy(writable->GetWritableData(), samples.data(), samples.size() * sizeof(float));
    writable->ReleaseWritableData();
    ASSERT_EQ(pc::PutCompletedBinaryData(guid, writable, false), pc::kResultOK);

    Arrivals unused;
    pc::BinaryReferencePtr block;
    ASSERT_EQ(
        pc::GetBinaryDataOrRegisterNotification(guid, unused.Callback(), block, pc::CompletionFunction()),
        pc::kResultOK);
    pc::MappedAudioData audio(3);
    ASSERT_EQ(audio.Init(block), pc::kResultOK);
    block.reset(); // the mapped audio keeps the block
    EXPECT_EQ(audio.GetSamplesPerChannel(), 4u);
    const auto& planes = audio.GetAudioDataBuffer();
    ASSERT_EQ(planes.size(), 3u);
    // The planes follow one another, so channel 1, sample 2 is the seventh float of the block and
    // equals 12.5. Each of these values is exact in a float, so plain equality is enough.
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < 4; ++f)
            EXPECT_EQ(planes[c][f], float(c * 10 + f) + 0.5f) << "channel " << c << " sample " << f;

    // Blocks that are not whole planes of floats are refused.
    struct Case
    {
        uint32_t channels;
        uint64_t bytes;
    };
    // No channels at all; 16 bytes, which are four floats and cannot be shared among three
    // channels; and 6 bytes, which divide by two channels but leave 3 bytes each, less than one
    // float.
    for (Case bad : {Case{0, 16}, Case{3, 16}, Case{2, 6}})
    {
        Guid other = NewGuid();
        ASSERT_EQ(PublishHere(other, bad.bytes, 1), pc::kResultOK);
        ASSERT_EQ(pc::GetBinaryDataOrRegisterNotification(other, unused.Callback(), block,
                                                          pc::CompletionFunction()),
                  pc::kResultOK);
        pc::MappedAudioData refused(bad.channels);
        EXPECT_EQ(refused.Init(block), pc::kResultFailed)
            << bad.channels << " channels, " << bad.bytes << " bytes";
        // A refused Init leaves no planes behind that could point into the block.
        EXPECT_TRUE(refused.GetAudioDataBuffer().empty());
    }
    EXPECT_EQ(pc::MappedAudioData(2).Init(pc::BinaryReferencePtr()), pc::kResultFailed);
}

TEST(SharedMemoryName, IsTetherAndTheLowerCaseGuid)
{
    Guid guid;
    // The input is in upper case while the expected name is in lower case, so the name does not
    // depend on how the guid was spelled. No client has to be running for this.
    ASSERT_TRUE(Guid::StringToGUID("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", guid));
    EXPECT_EQ(pc::SharedMemoryName(guid), "/tether-0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
}
} // namespace
