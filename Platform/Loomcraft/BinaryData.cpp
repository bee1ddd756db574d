/*
 * Keeps a copy of the caller's bytes in a reference-counted block that the accessors and the
 * comparison read through. A value without a block is the empty value: null input, zero size and a
 * failed nothrow allocation all end there, so callers test the size rather than an error code. A
 * non-null pointer with size zero is also reported as a contract violation, while a null pointer
 * returns quietly whatever the size.
 */
#include "Loomcraft/BinaryData.h"

#include "tarncore/Config.h"

#include <cstring>
#include <memory>
#include <new>

namespace LC
{
struct BinaryData::Block
{
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
};

namespace
{
void ReportInputContractViolation(const char* expression, const char* file, const char* function, int line)
{
    // The hook may ask to stop in a debugger; there is none to stop in, so the report goes on either way.
    tarncore::debug::BreakAfterContractDialog(expression, file, function, line);
    tarncore::config::ThrowError(0,
                                 "$$$/tarncore/utility/Error/Contract/InputContractViolation=An input "
                                 "contract violation has occurred!",
                                 105, 25, true);
}
} // namespace

BinaryData::BinaryData(const void* data, size_t size)
{
    if (data == nullptr)
        return;
    if (size == 0)
    {
        ReportInputContractViolation("(inData == NULL) || (inSize > 0)", "LCBinaryData",
                                     "LC::BinaryData::BinaryData", 62);
        return;
    }
    auto block = boost::shared_ptr<Block>(new (std::nothrow) Block);
    if (!block)
        return;
    block->bytes.reset(new (std::nothrow) unsigned char[size]);
    if (!block->bytes)
        return; // no storage: the value stays empty
    std::memcpy(block->bytes.get(), data, size);
    block->size = size;
    // Set last, so that a failure above never leaves a half-filled block in the value.
    mBlock = block;
}

BinaryData& BinaryData::operator=(const BinaryData& other)
{
    // Copy and swap keeps self-assignment harmless; the old block is let go when the local copy
    // dies.
    BinaryData copy(other);
    swap(copy);
    return *this;
}

size_t BinaryData::GetSize() const
{
    return mBlock ? mBlock->size : 0;
}

const unsigned char* BinaryData::GetData() const
{
    return mBlock && mBlock->size ? mBlock->bytes.get() : nullptr;
}

bool BinaryData::operator==(const BinaryData& other) const
{
    const size_t size = GetSize();
    if (size != other.GetSize())
        return false;
    // Empty values are equal without memcmp, which must not be given the null pointers GetData
    // returns for them.
    return size == 0 || std::memcmp(GetData(), other.GetData(), size) == 0;
}
} // namespace LC
