// A second process for the shared-block tests. Commands:
//   publish GUID SIZE SEED     publishes a block, prints "published RESULT", keeps it until stdin closes
//   fetch GUID SEED TIMEOUT_MS takes a block (waiting up to TIMEOUT_MS), prints what it got
// Exit status of fetch: 0 taken with the expected bytes, 1 wrong bytes, 2 nothing arrived, 3 refused.
#include "BlockPattern.h"
#include "tether/ProcessCoordination.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace pc = processcoordination;
using tarncore::utility::Guid;

namespace
{
// The result goes only into the printed line: a refused publication still waits for end of input
// and returns 0, so a caller has to read the line, not the exit status.
int Publish(const Guid& guid, uint64_t size, uint32_t seed)
{
    pc::WritableBinaryReferencePtr block;
    int result = pc::GetWritableBinaryData(size, block);
    if (result == pc::kResultOK)
    {
        blocktest::FillPattern(block->GetWritableData(), size, seed);
        block->ReleaseWritableData();
        result = pc::PutCompletedBinaryData(guid, block, false);
    }
    // endl flushes, which matters because the test reads this line through a pipe before it goes
    // on.
    std::cout << "published " << result << std::endl;
    std::string line;
    while (std::getline(std::cin, line))
    {
    }
    return 0;
}

// Whether the block comes at once or on arrival, all its bytes are checked against the pattern for
// seed; a block of size 0 has no mismatch and counts as good.
int Fetch(const Guid& guid, uint32_t seed, int timeoutMs)
{
    std::mutex mutex;
    std::condition_variable arrived;
    pc::BinaryReferencePtr delivered;
    auto callback = [&](const Guid&, pc::BinaryReferencePtr reference, int)
    {
        std::lock_guard<std::mutex> lock(mutex);
        delivered = reference;
        arrived.notify_all();
    };
    pc::BinaryReferencePtr block;
    int result = pc::GetBinaryDataOrRegisterNotification(guid, callback, block, pc::CompletionFunction());
    const char* how = "immediate";
    if (result == pc::kResultRegistered)
    {
        std::cout << "waiting" << std::endl;
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers an arrival before the wait starts as well as a spurious wake-up.
        if (!arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return bool(delivered); }))
        {
            // The callback locks this mutex and CancelNotification waits for a running callback,
            // so cancelling with the lock held could deadlock. The cancel must come before the
            // return because the callback refers to locals of this function.
            lock.unlock();
            pc::CancelNotification(guid);
            std::cout << "timeout" << std::endl;
            return 2;
        }
        block = delivered;
        how = "notified";
    }
    else if (result != pc::kResultOK || !block)
    {
        std::cout << "refused " << result << std::endl;
        return 3;
    }
    bool good = blocktest::FirstMismatch(block->GetData(), block->GetSize(), seed) < 0;
    std::cout << "taken " << how << " " << block->GetSize() << (good ? " ok" : " bad") << std::endl;
    return good ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    const std::string command = argv[1];
    Guid guid;
    if (argc < 3 || !Guid::StringToGUID(argv[2], guid))
        return 64;
    if (!pc::InitializeClient())
        return 65;
    int status = 64;
    if (command == "publish" && argc == 5)
        status =
            Publish(guid, std::strtoull(argv[3], nullptr, 10), uint32_t(std::strtoul(argv[4], nullptr, 10)));
    else if (command == "fetch" && argc == 5)
        status = Fetch(guid, uint32_t(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]));
    // Shutting down removes a block nobody took, which is why Publish holds the process until its
    // input ends.
    pc::UninitializeClient();
    return status;
}
