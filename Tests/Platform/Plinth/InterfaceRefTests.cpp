/*
 * Tests counted pointers with small objects that report their own destruction. Frame and Counted
 * both add one to an int owned by the test when they are destroyed, so that int must outlive them.
 * The tests copy, convert and drop references in nested scopes, comparing the live count and the
 * tally after each step. Frame answers interface queries and deletes itself when its count runs
 * out, while Counted has no count and leaves both jobs to its pointer.
 */
#include "Plinth/Plinth.h"
#include "Plinth/PlinthUnknown.h"

#include <gtest/gtest.h>

using namespace Plinth;

namespace
{
struct IFrame : PlinthUnknown
{
    static constexpr InterfaceID kIID{0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
    virtual int Width() = 0;
};
struct IBuffer : PlinthUnknown
{
    static constexpr InterfaceID kIID{0x58D1D4D6, 0xE9FB, 0x4FE0, {0xA8, 0xBC, 0x3A, 0x3C, 0x76, 0x34, 0xEB, 0x3B}};
    virtual const void* Data() = 0;
};
struct IRowBytes : PlinthUnknown
{
    static constexpr InterfaceID kIID{0x282D21CF, 0xD8DA, 0x4E4F, {0x82, 0xBE, 0x6E, 0x9C, 0x17, 0x6C, 0xA7, 0x96}};
    virtual int RowBytes() = 0;
};

// An object with two interfaces sharing one count; it offers no row-bytes interface.
class Frame : public IFrame, public IBuffer, public RefCounted
{
public:
    explicit Frame(int& destroyed) : mDestroyed(destroyed) {}
    ~Frame() override { ++mDestroyed; }

    void AddRef() override { AddRefImpl(); }
    void Release() override
    {
        // ReleaseImpl decides whether this was the last count. Nothing may touch a member after
        // the delete, so it stays the final step.
        if (ReleaseImpl())
            delete this;
    }
    // Hands out the pointer without raising the count. The conversion test still expects the count
    // to go from 1 to 2, so the one added count has to come from the reference class. A refused
    // query clears the output, so no stale pointer is left behind.
    Result QueryInterface(const InterfaceID& iid, void** out) override
    {
        ++mQueries;
        if (iid == IFrame::kIID)
            *out = static_cast<IFrame*>(this);
        else if (iid == IBuffer::kIID)
            *out = static_cast<IBuffer*>(this);
        else
        {
            *out = nullptr;
            return kResultNoInterface;
        }
        return 0;
    }
    // Frame inherits PlinthUnknown twice, through IFrame and through IBuffer, so a direct
    // conversion to it would be ambiguous. The cast picks the IFrame side.
    PlinthUnknown* Self() override { return static_cast<IFrame*>(this); }
    int Width() override { return 720; }
    const void* Data() override { return this; }

    int mQueries = 0;

private:
    int& mDestroyed;
};
} // namespace

TEST(InterfaceRef, EmptyReferencesCallNothingAndThrowOnDereference)
{
    InterfaceRef<IFrame> empty;
    EXPECT_FALSE(empty);
    InterfaceRef<IBuffer> converted(empty);
    EXPECT_FALSE(converted);
    try
    {
        empty->Width();
        FAIL() << "dereferencing an empty reference must throw";
    }
    catch (const std::exception& e) // caught as the standard base
    {
        EXPECT_STREQ(e.what(), "A NULL interface pointer has been dereferenced.");
        EXPECT_NE(dynamic_cast<const NullInterfaceException*>(&e), nullptr);
    }
}

TEST(InterfaceRef, CountsFollowCopiesConversionsAndReleases)
{
    int destroyed = 0;
    auto* raw = new Frame(destroyed);
    {
        InterfaceRef<IFrame> frame(raw);
        EXPECT_EQ(raw->RefCount(), 1) << "a new object handed to a reference ends with count 1";
        {
            InterfaceRef<IFrame> copy(frame);
            EXPECT_EQ(raw->RefCount(), 2);
            InterfaceRef<IFrame>& same = copy;
            copy = same; // self-assignment keeps the count
            EXPECT_EQ(raw->RefCount(), 2);
        }
        EXPECT_EQ(raw->RefCount(), 1);

        {
            InterfaceRef<IBuffer> buffer(frame);
            ASSERT_TRUE(buffer);
            // The IBuffer part lies at another address than the IFrame part. Data returns the
            // whole object's address, so equality shows that the call went through a correctly
            // adjusted pointer.
            EXPECT_EQ(buffer->Data(), raw);
            EXPECT_EQ(raw->RefCount(), 2) << "a successful conversion adds exactly one count";
        }
        EXPECT_EQ(raw->RefCount(), 1);

        InterfaceRef<IRowBytes> rowBytes(frame);
        EXPECT_FALSE(rowBytes) << "an interface the object does not offer";
        EXPECT_EQ(raw->RefCount(), 1) << "a failed conversion leaves the count as it was";
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1) << "destroyed exactly once, when the last reference went";
}

TEST(InterfaceRef, TheLastReferenceMayGoThroughAnotherInterface)
{
    int destroyed = 0;
    InterfaceRef<IBuffer> buffer;
    {
        InterfaceRef<IFrame> frame(new Frame(destroyed));
        buffer = InterfaceRef<IBuffer>(frame);
    }
    EXPECT_EQ(destroyed, 0);
    // The IFrame reference is already gone, so this assignment drops the last count through
    // IBuffer and must still destroy the whole Frame.
    buffer = InterfaceRef<IBuffer>();
    EXPECT_EQ(destroyed, 1);
}

namespace
{
struct Counted
{
    explicit Counted(int& destroyed) : mDestroyed(destroyed) {}
    ~Counted() { ++mDestroyed; }
    int& mDestroyed;
};
} // namespace

TEST(ObjectPtr, CopiesShareOneCountAndTheLastOneDestroys)
{
    ObjectPtr<Counted> empty;
    ObjectPtr<Counted> emptyCopy(empty);
    EXPECT_FALSE(emptyCopy);
    EXPECT_EQ(emptyCopy.use_count(), 0);

    int destroyed = 0;
    {
        ObjectPtr<Counted> first(new Counted(destroyed));
        {
            ObjectPtr<Counted> second(first);
            EXPECT_EQ(first.use_count(), 2);
        }
        EXPECT_EQ(destroyed, 0) << "destroying another copy only lowers the count";
        EXPECT_EQ(first.use_count(), 1);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ProcessModule, CreateFillsTheReferenceWithTheExecutablePath)
{
    ModuleRef module;
    EXPECT_FALSE(module);
    // On Linux this path names the running program, so the test needs no library of its own.
    ASSERT_TRUE(Module::Create(module, "/proc/self/exe"));
    ASSERT_TRUE(module);
    EXPECT_EQ(module->NativeHandle(), "/proc/self/exe");
}
