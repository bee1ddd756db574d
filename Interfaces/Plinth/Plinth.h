#pragma once
// The foundation library: start-up, the process module, strings and posting to the main thread.
#include "tarncore/Strings.h"

#include <atomic>
#include <boost/function.hpp>
#include <string>

namespace Plinth
{
using AtomicValue = std::atomic<int32_t>;

class Module
{
public:
    virtual ~Module() = default;
    // The process's native handle: here the path of the executable.
    const std::string& NativeHandle() const { return mPath; }
    static bool Create(class ModuleRef& out, const std::string& executablePath);

private:
    std::string mPath;
};

// A counted pointer to an object that is not an interface.
template <class T, class Count = AtomicValue> class ObjectPtr
{
public:
    ObjectPtr() = default;
    explicit ObjectPtr(T* object) : mCount(object ? new Count(1) : nullptr), mObject(object) {}
    ObjectPtr(const ObjectPtr& o) : mCount(o.mCount), mObject(o.mObject)
    {
        if (mCount)
            mCount->fetch_add(1);
    }
    ObjectPtr& operator=(const ObjectPtr& o)
    {
        ObjectPtr temp(o);
        std::swap(mCount, temp.mCount);
        std::swap(mObject, temp.mObject);
        return *this;
    }
    ~ObjectPtr()
    {
        if (!mCount)
            return;
        if (mCount->fetch_sub(1) != 1)
            return;
        delete mObject;
        delete mCount;
    }
    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }
    int32_t use_count() const { return mCount ? mCount->load() : 0; }

private:
    Count* mCount = nullptr;
    T* mObject = nullptr;
};

class ModuleRef : public ObjectPtr<Module>
{
public:
    using ObjectPtr<Module>::ObjectPtr;
};

namespace Foundation
{
void Initialize();
void Terminate();
} // namespace Foundation
namespace Messaging
{
void Initialize();
void Terminate();
} // namespace Messaging

// Queues the closure for the main thread's event loop and returns at once.
void AsyncCallFromMainThread(const boost::function<void()>& closure);

tarncore::utility::UTF16String MakeString(const std::string& text);
// The 8-bit form of a UTF-16 text: UTF-8 on this system.
std::string MakeStdString(const tarncore::utility::UTF16String& text);
} // namespace Plinth
