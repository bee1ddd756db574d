#pragma once
// The reference-counted interface base and the reference that holds it.
#include "Plinth/Exception.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace Plinth
{
// 16 bytes in the usual GUID layout.
struct InterfaceID
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    std::array<uint8_t, 8> data4;
    bool operator==(const InterfaceID& o) const
    {
        return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && data4 == o.data4;
    }
};

using Result = int32_t;
constexpr Result kResultNoInterface = Result(0xA00A0001);
inline bool ResultSucceeded(Result r) { return r >= 0; }

class PlinthUnknown
{
public:
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    virtual ~PlinthUnknown() = default;
    // Adds no reference. On failure writes null and returns a negative value.
    virtual Result QueryInterface(const InterfaceID& iid, void** out) = 0;
    virtual PlinthUnknown* Self() = 0;
};

// The count every object shares among its interfaces; a new object starts at 0.
class RefCounted
{
protected:
    void AddRefImpl() { mCount.fetch_add(1, std::memory_order_relaxed); }
    // True when the count reached 0 and the caller is to destroy the object.
    bool ReleaseImpl() { return mCount.fetch_sub(1, std::memory_order_acq_rel) == 1; }

public:
    int32_t RefCount() const { return mCount.load(); }

private:
    std::atomic<int32_t> mCount{0};
};

// Every interface type T used with a converting reference provides T::kIID.
template <class T, class U = T> class InterfaceRef
{
public:
    InterfaceRef() = default;
    explicit InterfaceRef(T* raw) : mPtr(raw)
    {
        if (mPtr)
            mPtr->AddRef();
    }
    InterfaceRef(const InterfaceRef& other) : mPtr(other.mPtr)
    {
        if (mPtr)
            mPtr->AddRef();
    }
    InterfaceRef(InterfaceRef&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }

    // Converting construction: the asked-for interface of the same object, or empty.
    template <class V, class W> explicit InterfaceRef(const InterfaceRef<V, W>& source)
    {
        V* temp = source.Get();
        if (!temp)
            return;
        temp->AddRef();
        void* out = nullptr;
        Result r = temp->QueryInterface(T::kIID, &out);
        if (ResultSucceeded(r) && out)
            mPtr = static_cast<T*>(out); // the reference taken through V becomes ours
        else
            temp->Release();
    }

    ~InterfaceRef()
    {
        if (mPtr)
            mPtr->Release();
    }

    void swap(InterfaceRef& other) noexcept { std::swap(mPtr, other.mPtr); }
    InterfaceRef& operator=(const InterfaceRef& other)
    {
        InterfaceRef temp(other);
        swap(temp);
        return *this;
    }
    InterfaceRef& operator=(InterfaceRef&& other) noexcept
    {
        InterfaceRef temp(std::move(other));
        swap(temp);
        return *this;
    }

    explicit operator bool() const { return mPtr != nullptr; }
    T* operator->() const
    {
        if (!mPtr)
            throw NullInterfaceException();
        return mPtr;
    }
    T* Get() const { return mPtr; }

private:
    T* mPtr = nullptr;
};
} // namespace Plinth
