#pragma once
// The objects of one kind that the layer has handed out and not yet released: a call with anything else
// (a stale or foreign pointer, a second release) is refused instead of touching freed memory.
#include <mutex>
#include <unordered_set>

namespace QTLayer
{
template <class T> class LiveObjects
{
public:
    T* Add(T* object)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mObjects.insert(object);
        return object;
    }
    bool Contains(const T* object) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return object && mObjects.count(object);
    }
    // True when the object was live (and is now forgotten).
    bool Remove(const T* object)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return object && mObjects.erase(object) == 1;
    }

private:
    mutable std::mutex mMutex;
    std::unordered_set<const T*> mObjects;
};
} // namespace QTLayer
