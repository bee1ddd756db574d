/*
 * Converts between value trees and msgpack bytes, and cuts a byte stream into RPC messages.
 * Encoding walks the tree with a msgpack packer, with some forms written by hand to keep number
 * types distinct. Decoding has two passes: ScanValue finds where a value ends and checks sizes and
 * nesting, then Reader builds the tree without bounds checks of its own, so the scan has to come
 * first. StreamDecoder keeps its scan position between calls, so a message arriving in pieces is
 * not scanned from the start each time; ReadMessage then judges its shape.
 */
#include "tarnmarshal/WireCodec.h"

#include <boost/make_shared.hpp>
#include <cstring>
#include <limits>
#include <msgpack/pack.hpp>
#include <stdexcept>

namespace tarnmarshal::wire
{
using tarncore::serialization::Array;
using tarncore::serialization::Object;
using tarncore::serialization::ValuePtr;

namespace
{
// ---------------------------------------------------------------------------------------------------------
// Encoding

struct StringStream
{
    // A reference to the caller's string, which therefore has to outlive the stream and the
    // packer.
    std::string& out;
    void write(const char* data, size_t size) { out.append(data, size); }
};

using Packer = msgpack::packer<StringStream>;

// The packer plus the string it fills, for the forms written by hand.
struct Writer
{
    // The packer writes through to the string without a buffer of its own, so bytes appended by
    // hand land in the right order between packed ones. stream is declared before packer because
    // the packer refers to it.
    explicit Writer(std::string& bytes) : out(bytes), stream{bytes}, packer(stream) {}
    std::string& out;
    StringStream stream;
    Packer packer;
};

// The packer turns integral doubles into integers; a double stays a float 64 on the wire.
void PackDouble(std::string& out, double d)
{
    // Copies the bit pattern and writes it high byte first: 1.0 becomes cb 3f f0 followed by six
    // zero bytes.
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    out.push_back(char(0xcb));
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(char((bits >> shift) & 0xff));
}

// The packer writes non-negative numbers in unsigned formats even for signed types; the value tree keeps
// the two apart, so signed numbers always go out in a signed format (negative fixint or int8..int64).
void PackSigned(Packer& packer, int64_t v)
{
    // -5 goes out as the single byte fb, 5 as d0 05 and 200 as d1 00 c8. An unsigned 5 would be
    // the single byte 05, which the reader turns into a uint64_t.
    if (v >= -32 && v < 0)
        packer.pack_int8(static_cast<int8_t>(v)); // negative fixint
    else if (v >= std::numeric_limits<int8_t>::min() && v <= std::numeric_limits<int8_t>::max())
        packer.pack_fix_int8(static_cast<int8_t>(v));
    else if (v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max())
        packer.pack_fix_int16(static_cast<int16_t>(v));
    else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        packer.pack_fix_int32(static_cast<int32_t>(v));
    else
        packer.pack_fix_int64(v);
}

void PackString(Packer& packer, const std::string& s)
{
    // The length field of the largest string form has 32 bits; without the check the cast below
    // would cut the size short.
    if (s.size() > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("string too long to encode");
    packer.pack_str(static_cast<uint32_t>(s.size()));
    packer.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Writes one value and, by recursion, what it contains. Callers give the depth of the value
// itself, starting at 1. On an exception the bytes written so far are lost with the string owned
// by the Encode function, so no partial message gets out.
void PackValue(Writer& w, const boost::any& value, size_t depth)
{
    Packer& packer = w.packer;
    if (depth > kMaxNesting)
        throw std::invalid_argument("value nested too deeply to encode");
    if (value.empty())
        throw std::invalid_argument("empty value cannot be encoded");
    // any_cast matches the exact type and converts nothing: an int or a float held in the value
    // reaches the exception at the end.
    if (auto* d = boost::any_cast<double>(&value))
        PackDouble(w.out, *d);
    else if (auto* b = boost::any_cast<bool>(&value))
        *b ? packer.pack_true() : packer.pack_false();
    else if (auto* i = boost::any_cast<int64_t>(&value))
        PackSigned(packer, *i);
    else if (auto* u = boost::any_cast<uint64_t>(&value))
        packer.pack_uint64(*u);
    else if (auto* s = boost::any_cast<std::string>(&value))
        PackString(packer, *s);
    else if (auto* o = boost::any_cast<Object>(&value))
    {
        packer.pack_map(static_cast<uint32_t>(o->size()));
        for (const auto& [key, item] : *o)
        {
            PackString(packer, key);
            // A null item has no form here: Reader refuses nil inside a value, so it is refused
            // before it is sent.
            if (!item)
                throw std::invalid_argument("empty value under key \"" + key + "\"");
            PackValue(w, *item, depth + 1);
        }
    }
    else if (auto* a = boost::any_cast<Array>(&value))
    {
        packer.pack_array(static_cast<uint32_t>(a->size()));
        for (const auto& item : *a)
        {
            if (!item)
                throw std::invalid_argument("empty value in array");
            PackValue(w, *item, depth + 1);
        }
    }
    else
        throw std::invalid_argument(std::string("value of type ") + value.type().name() +
                                    " cannot be encoded");
}

// For the error and result of a response, the places where nil is allowed.
void PackOptional(Writer& w, const boost::any& value, size_t depth)
{
    if (value.empty())
        w.packer.pack_nil();
    else
        PackValue(w, value, depth);
}

// ---------------------------------------------------------------------------------------------------------
// Decoding. Scan() has already checked that the bytes hold one complete, well-formed value within the
// limits, so the reader below never runs past the end; it only judges what the value means.

uint64_t ReadBE(const unsigned char* p, size_t n)
{
    // The bytes 01 2c give (1 << 8) | 0x2c = 300. With n at 0 the result is 0, and n may be at
    // most 8.
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Size of the header (type byte included) for a type byte, and how many payload bytes or items follow.
struct Header
{
    enum Kind
    {
        Scalar,    // payload bytes follow
        Bytes,     // str, bin or ext: payload bytes follow
        Container, // items follow
        Reserved
    } kind;
    size_t headerSize;   // bytes needed to learn the payload size or item count
    size_t lengthBytes;  // bytes of the length field right after the type byte (0 when fixed)
    uint64_t fixedCount; // payload bytes (scalars, fix forms) or items (fix containers)
    uint64_t itemFactor; // 1 for arrays, 2 for maps
};

// Maps a type byte to the sizes that ScanValue needs to step over the item. It has to agree with
// Reader::Read about how many bytes each form takes, or the two passes would disagree on where a
// value ends.
Header Classify(unsigned char t)
{
    // Small integers sit in the type byte itself, so no payload follows.
    if (t <= 0x7f || t >= 0xe0)
        return {Header::Scalar, 1, 0, 0, 0};
    // The low four bits count the pairs: 0x82 announces 2 pairs, and the factor 2 makes that 4
    // items to scan.
    if (t >= 0x80 && t <= 0x8f)
        return {Header::Container, 1, 0, uint64_t(t & 0x0f), 2};
    if (t >= 0x90 && t <= 0x9f)
        return {Header::Container, 1, 0, uint64_t(t & 0x0f), 1};
    if (t >= 0xa0 && t <= 0xbf)
        return {Header::Bytes, 1, 0, uint64_t(t & 0x1f), 0};
    switch (t)
    {
    case 0xc0: // nil
    case 0xc2: // false
    case 0xc3: // true
        return {Header::Scalar, 1, 0, 0, 0};
    case 0xc4:
        return {Header::Bytes, 2, 1, 0, 0};
    case 0xc5:
        return {Header::Bytes, 3, 2, 0, 0};
    case 0xc6:
        return {Header::Bytes, 5, 4, 0, 0};
    case 0xc7:
        // The header covers the extension's type byte as well, so the length that was read counts
        // the data alone: c7 05 and a type byte are followed by 5 bytes. The fixed forms below
        // count the type byte as payload instead.
        return {Header::Bytes, 3, 1, 0, 0}; // ext 8: length, then the extension's type byte
    case 0xc8:
        return {Header::Bytes, 4, 2, 0, 0};
    case 0xc9:
        return {Header::Bytes, 6, 4, 0, 0};
    case 0xca:
        return {Header::Scalar, 1, 0, 4, 0};
    case 0xcb:
        return {Header::Scalar, 1, 0, 8, 0};
    case 0xcc:
    case 0xd0:
        return {Header::Scalar, 1, 0, 1, 0};
    case 0xcd:
    case 0xd1:
        return {Header::Scalar, 1, 0, 2, 0};
    case 0xce:
    case 0xd2:
        return {Header::Scalar, 1, 0, 4, 0};
    case 0xcf:
    case 0xd3:
        return {Header::Scalar, 1, 0, 8, 0};
    case 0xd4:
        return {Header::Bytes, 1, 0, 2, 0}; // fixext 1: type + 1
    case 0xd5:
        return {Header::Bytes, 1, 0, 3, 0};
    case 0xd6:
        return {Header::Bytes, 1, 0, 5, 0};
    case 0xd7:
        return {Header::Bytes, 1, 0, 9, 0};
    case 0xd8:
        return {Header::Bytes, 1, 0, 17, 0};
    case 0xd9:
        return {Header::Bytes, 2, 1, 0, 0};
    case 0xda:
        return {Header::Bytes, 3, 2, 0, 0};
    case 0xdb:
        return {Header::Bytes, 5, 4, 0, 0};
    case 0xdc:
        // Type byte and two length bytes: dc 00 03 is a three-byte header with 3 items after it.
        return {Header::Container, 3, 2, 0, 1};
    case 0xdd:
        return {Header::Container, 5, 4, 0, 1};
    case 0xde:
        return {Header::Container, 3, 2, 0, 2};
    case 0xdf:
        return {Header::Container, 5, 4, 0, 2};
    default:
        return {Header::Reserved, 1, 0, 0, 0}; // 0xc1
    }
}

// Builds value trees from bytes that the scan has passed. Reads are not checked against the end,
// so it must be given exactly one complete value.
class Reader
{
public:
    Reader(const char* data, size_t size)
        : mData(reinterpret_cast<const unsigned char*>(data)), mEnd(mData + size)
    {
    }

    bool AtEnd() const { return mData == mEnd; }
    unsigned char PeekType() const { return *mData; }

    // Reads one value. False (with the first problem noted) when it holds something a value tree cannot:
    // nil (unless allowed here), bin, ext, or a map key that is not a string. The value is consumed either
    // way.
    bool Read(boost::any& out, std::string& problem, bool allowNil = false)
    {
        unsigned char t = *mData++;
        // Non-negative fixints become uint64_t and negative ones int64_t, so the type in the tree
        // follows the wire format and not the size of the number.
        if (t <= 0x7f)
            return Set(out, uint64_t(t));
        if (t >= 0xe0)
            return Set(out, int64_t(int8_t(t)));
        if (t >= 0x80 && t <= 0x8f)
            return ReadMap(t & 0x0f, out, problem);
        if (t >= 0x90 && t <= 0x9f)
            return ReadArray(t & 0x0f, out, problem);
        if (t >= 0xa0 && t <= 0xbf)
            return ReadString(t & 0x1f, out);
        switch (t)
        {
        case 0xc0:
            // The permission covers the value itself and is not passed down: ReadArray reads its
            // items, and ReadMap its map values, with nil refused.
            if (allowNil)
            {
                out = boost::any();
                return true;
            }
            return Fail(problem, "nil inside a value");
        case 0xc2:
            return Set(out, false);
        case 0xc3:
            return Set(out, true);
        case 0xca:
        {
            uint32_t bits = uint32_t(Take(4));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            // Widened, so that the tree holds a single floating type, double.
            return Set(out, double(f));
        }
        case 0xcb:
        {
            uint64_t bits = Take(8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return Set(out, d);
        }
        case 0xcc:
            return Set(out, Take(1));
        case 0xcd:
            return Set(out, Take(2));
        case 0xce:
            return Set(out, Take(4));
        case 0xcf:
            return Set(out, Take(8));
        case 0xd0:
            // The inner cast restores the sign: d0 fb yields 251 from Take, -5 as int8_t, and then
            // -5 as int64_t. Without it the result would be 251.
            return Set(out, int64_t(int8_t(Take(1))));
        case 0xd1:
            return Set(out, int64_t(int16_t(Take(2))));
        case 0xd2:
            return Set(out, int64_t(int32_t(Take(4))));
        case 0xd3:
            return Set(out, int64_t(Take(8)));
        case 0xd9:
            return ReadString(Take(1), out);
        case 0xda:
            return ReadString(Take(2), out);
        case 0xdb:
            return ReadString(Take(4), out);
        case 0xdc:
            return ReadArray(Take(2), out, problem);
        case 0xdd:
            return ReadArray(Take(4), out, problem);
        case 0xde:
            return ReadMap(Take(2), out, problem);
        case 0xdf:
            return ReadMap(Take(4), out, problem);
        case 0xc4:
            // The right side is evaluated first, so the skip starts behind the length field that
            // Take has just passed. For c4 03 and three bytes, Take moves on by one and returns 3,
            // and the addition lands on the next value.
            mData += Take(1);
            return Fail(problem, "binary data inside a value");
        case 0xc5:
            mData += Take(2);
            return Fail(problem, "binary data inside a value");
        case 0xc6:
            mData += Take(4);
            return Fail(problem, "binary data inside a value");
        case 0xc7:
            // The extra 1 is the extension's type byte, which the length does not include.
            mData += Take(1) + 1;
            return Fail(problem, "extension type inside a value");
        case 0xc8:
            mData += Take(2) + 1;
            return Fail(problem, "extension type inside a value");
        case 0xc9:
            mData += Take(4) + 1;
            return Fail(problem, "extension type inside a value");
        case 0xd4:
            mData += 2;
            return Fail(problem, "extension type inside a value");
        case 0xd5:
            mData += 3;
            return Fail(problem, "extension type inside a value");
        case 0xd6:
            mData += 5;
            return Fail(problem, "extension type inside a value");
        case 0xd7:
            mData += 9;
            return Fail(problem, "extension type inside a value");
        case 0xd8:
            mData += 17;
            return Fail(problem, "extension type inside a value");
        default:
            return Fail(problem, "reserved type byte"); // Scan() rejects these first
        }
    }

    // The array header at the current position: its item count, or false when it is not an array.
    bool ReadArrayHeader(uint64_t& count)
    {
        // When this is not an array the position stays where it was.
        unsigned char t = *mData;
        if (t >= 0x90 && t <= 0x9f)
            count = t & 0x0f;
        else if (t == 0xdc || t == 0xdd)
        {
            ++mData;
            count = Take(t == 0xdc ? 2 : 4);
            return true;
        }
        else
            return false;
        ++mData;
        return true;
    }

private:
    // The static type of v decides what the any holds, which is why the callers cast to the exact
    // type first.
    template <class T> static bool Set(boost::any& out, T v)
    {
        out = v;
        return true;
    }
    static bool Fail(std::string& problem, const char* what)
    {
        // The first problem found is kept, so a later one does not hide the cause.
        if (problem.empty())
            problem = what;
        return false;
    }
    uint64_t Take(size_t n)
    {
        uint64_t v = ReadBE(mData, n);
        mData += n;
        return v;
    }
    bool ReadString(uint64_t size, boost::any& out)
    {
        // The bytes are taken as they are; whether they are valid UTF-8 is not checked here.
        out = std::string(reinterpret_cast<const char*>(mData), size_t(size));
        mData += size;
        return true;
    }
    bool ReadArray(uint64_t count, boost::any& out, std::string& problem)
    {
        Array array;
        array.reserve(size_t(count)); // bounded: Scan() saw every item
        bool ok = true;
        // Goes on after a bad item, so that the position ends up behind the whole array and the
        // caller can read what follows. out is set only if every item was good.
        for (uint64_t i = 0; i < count; ++i)
        {
            boost::any item;
            if (Read(item, problem))
                array.push_back(boost::make_shared<boost::any>(std::move(item)));
            else
                ok = false;
        }
        if (ok)
            out = std::move(array);
        return ok;
    }
    bool ReadMap(uint64_t count, boost::any& out, std::string& problem)
    {
        Object object;
        bool ok = true;
        for (uint64_t i = 0; i < count; ++i)
        {
            unsigned char t = *mData;
            // Judged from the type byte before the key is read, because reading moves past it.
            bool stringKey = (t >= 0xa0 && t <= 0xbf) || t == 0xd9 || t == 0xda || t == 0xdb;
            boost::any key;
            std::string ignored;
            // A key of the wrong type has to be consumed too. Its own problem is thrown away in
            // favour of the message below.
            Read(key, ignored, true);
            boost::any item;
            // The item is read before the key is judged, so that the continue statements below
            // leave the position at the next key.
            bool itemOk = Read(item, problem);
            if (!stringKey)
            {
                ok = Fail(problem, "map key that is not a string");
                continue;
            }
            const std::string& name = boost::any_cast<const std::string&>(key);
            // A repeated key makes the whole map bad, so neither of the two values wins silently.
            if (object.count(name))
            {
                ok = Fail(problem, "map with a repeated key");
                continue;
            }
            if (itemOk)
                object.emplace(name, boost::make_shared<boost::any>(std::move(item)));
            else
                ok = false;
        }
        if (ok)
            out = std::move(object);
        return ok;
    }

    const unsigned char* mData;
    const unsigned char* mEnd;
};

// Finds where the value starting at `offset` ends without building it, checking type bytes and the
// limits. The scan can stop at the end of the bytes (NeedMore) and resume from scanPos/pending later.
// A length or count that could not fit in `max` bytes is rejected at once, before anything waits for it.
StreamDecoder::Status ScanValue(const std::string& buffer, size_t offset, size_t max, size_t& scanPos,
                                std::vector<uint64_t>& pending, size_t& end)
{
    using Status = StreamDecoder::Status;
    // pending has one entry for each open container, counting the items it still lacks. Empty
    // means that a new scan starts; otherwise the call resumes where the last one ran out of
    // bytes.
    if (pending.empty())
    {
        scanPos = offset;
        pending.push_back(1); // the one value to read
    }
    const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
    const size_t size = buffer.size();
    while (true)
    {
        // Closes the containers that are complete. For 92 92 01 02 03, the value [[1, 2], 3], the
        // counts go from 1 to 0,2 to 0,1,2; after 02 the inner 0 is dropped, after 03 the rest,
        // and the value ends at 5.
        while (!pending.empty() && pending.back() == 0)
            pending.pop_back();
        if (pending.empty())
        {
            end = scanPos;
            return Status::Message;
        }
        if (scanPos >= size)
            return Status::NeedMore;
        const Header h = Classify(data[scanPos]);
        if (h.kind == Header::Reserved)
            return Status::Malformed;
        const size_t used = scanPos + h.headerSize - offset; // bytes of this value up to the payload
        // Tested before the wait for more bytes, so that nobody waits for a header that would not
        // be accepted.
        if (used > max)
            return Status::Malformed;
        if (size - scanPos < h.headerSize)
            return Status::NeedMore;
        uint64_t n =
            h.lengthBytes ? ReadBE(data + scanPos + 1, h.lengthBytes) : 0; // length follows the type byte
        // One of the two is 0: forms with a length field have no fixed count, and the others have
        // no length.
        n += h.fixedCount;
        const uint64_t room = max - used;
        if (h.kind == Header::Container)
        {
            // A count has at most 32 bits, so doubling it cannot overflow. With max at 100, dd ff
            // ff ff ff claims 4294967295 items while room is 95, and is refused before memory is
            // set aside for them.
            const uint64_t items = n * h.itemFactor; // each item takes at least one byte
            if (items > room)
                return Status::Malformed;
            if (pending.size() > kMaxNesting) // one level for the value itself, then the open containers
                return Status::Malformed;
            // The container counts as read in its parent as soon as it opens; its items are
            // tracked by the new entry. An empty one pushes 0, which the top of the loop removes.
            --pending.back();
            scanPos += h.headerSize;
            pending.push_back(items);
            continue;
        }
        // Scalars and byte strings: the payload must be complete before the item counts as read.
        if (n > room)
            return Status::Malformed;
        // Returns before scanPos or pending change, so the next call reads this item's header
        // again. The subtraction cannot wrap, since the header is known to be there.
        if (size - scanPos - h.headerSize < n)
            return Status::NeedMore;
        --pending.back();
        scanPos += h.headerSize + size_t(n);
    }
}

// Accepts a non-negative number in a signed format too, as another encoder may write it: d0 07
// counts as 7, while -1 is refused and leaves out unchanged.
bool AsUnsigned(const boost::any& v, uint64_t& out)
{
    if (auto* u = boost::any_cast<uint64_t>(&v))
    {
        out = *u;
        return true;
    }
    if (auto* i = boost::any_cast<int64_t>(&v); i && *i >= 0)
    {
        out = uint64_t(*i);
        return true;
    }
    return false;
}

// Reads a complete value (already scanned) as a message.
StreamDecoder::Status ReadMessage(const char* data, size_t size, Message& out, bool& hasMsgid,
                                  std::string& problem)
{
    using Status = StreamDecoder::Status;
    Reader reader(data, size);
    uint64_t count = 0;
    if (!reader.ReadArrayHeader(count))
    {
        problem = "message is not an array";
        return Status::BadShape;
    }
    // Read every element first (each is consumed whatever it holds) so that the type and msgid are known
    // even when a later element is bad.
    std::vector<boost::any> items(size_t(std::min<uint64_t>(count, 4)));
    std::vector<bool> itemOk(items.size());
    std::vector<std::string> itemProblem(items.size());
    // count comes from the wire and may be larger than 4; the elements beyond the fourth are read
    // into scratch and dropped.
    for (uint64_t i = 0; i < count; ++i)
    {
        boost::any scratch;
        std::string ignored;
        if (i < items.size())
            itemOk[i] = reader.Read(items[i], itemProblem[i], true);
        else
            reader.Read(scratch, ignored, true);
    }

    // Above 2, so that a missing or unreadable type fails the range test below.
    uint64_t type = 99;
    if (count >= 1 && itemOk[0])
        AsUnsigned(items[0], type);
    // Set for requests alone, since they are what the receiver can answer. For [0, 7, "m"] the
    // message is refused for having 3 elements, but msgid 7 is known and the server can send an
    // error for it.
    if (type == 0 && count >= 2 && itemOk[1] && AsUnsigned(items[1], out.msgid))
        hasMsgid = true;

    auto bad = [&](std::string text)
    {
        problem = std::move(text);
        return Status::BadShape;
    };
    if (count == 0)
        return bad("message is an empty array");
    if (type > 2)
        return bad("message type is not 0, 1 or 2");
    // The range test above has to come first; it limits the cast to 0, 1 and 2.
    out.type = MessageType(type);
    const uint64_t expected = type == 2 ? 3 : 4;
    if (count != expected)
        return bad("message of type " + std::to_string(type) + " has " + std::to_string(count) +
                   " elements, not " + std::to_string(expected));

    if (out.type == MessageType::Notification)
    {
        if (!itemOk[1] || !boost::any_cast<std::string>(&items[1]))
            return bad("method name is not a string");
        out.method = boost::any_cast<std::string>(items[1]);
        if (!itemOk[2])
            return bad("bad params: " + itemProblem[2]);
        if (!boost::any_cast<Array>(&items[2]))
            return bad("params is not an array");
        out.params = boost::any_cast<Array>(std::move(items[2]));
        return Status::Message;
    }

    if (!itemOk[1] || !AsUnsigned(items[1], out.msgid))
        return bad("msgid is not an unsigned integer");
    if (out.type == MessageType::Request)
    {
        if (!itemOk[2] || !boost::any_cast<std::string>(&items[2]))
            return bad("method name is not a string");
        out.method = boost::any_cast<std::string>(items[2]);
        if (!itemOk[3])
            return bad("bad params: " + itemProblem[3]);
        if (!boost::any_cast<Array>(&items[3]))
            return bad("params is not an array");
        out.params = boost::any_cast<Array>(std::move(items[3]));
        return Status::Message;
    }

    if (!itemOk[2])
        return bad("bad error value: " + itemProblem[2]);
    if (!itemOk[3])
        return bad("bad result value: " + itemProblem[3]);
    // Taken before the moves below, which leave the items empty.
    out.errorIsNil = items[2].empty();
    out.resultIsNil = items[3].empty();
    out.error = std::move(items[2]);
    out.result = std::move(items[3]);
    return Status::Message;
}
} // namespace

std::string EncodeValue(const boost::any& value)
{
    std::string out;
    Writer w(out);
    PackValue(w, value, 1);
    return out;
}

// A request is [0, msgid, method, params]. With msgid 1, method "ping" and no params the bytes are
// 94 00 01 a4 70 69 6e 67 90. The message array is nesting level 1, so params starts at 2.
std::string EncodeRequest(uint64_t msgid, const std::string& method, const Array& params)
{
    std::string out;
    Writer w(out);
    Packer& packer = w.packer;
    packer.pack_array(4);
    packer.pack_uint64(0);
    packer.pack_uint64(msgid);
    PackString(packer, method);
    PackValue(w, params, 2);
    return out;
}

// A notification is [2, method, params]: three elements and no msgid, because no answer is
// expected.
std::string EncodeNotification(const std::string& method, const Array& params)
{
    std::string out;
    Writer w(out);
    Packer& packer = w.packer;
    packer.pack_array(3);
    packer.pack_uint64(2);
    PackString(packer, method);
    PackValue(w, params, 2);
    return out;
}

// A response is [1, msgid, error, result], and an empty value becomes nil. With both empty the
// client sees a nil error and reports success with a null result.
std::string EncodeResponse(uint64_t msgid, const boost::any& error, const boost::any& result)
{
    std::string out;
    Writer w(out);
    Packer& packer = w.packer;
    packer.pack_array(4);
    packer.pack_uint64(1);
    packer.pack_uint64(msgid);
    PackOptional(w, error, 2);
    PackOptional(w, result, 2);
    return out;
}

StreamDecoder::Status StreamDecoder::Scan(size_t& end)
{
    return ScanValue(mBuffer, mOffset, mMax, mScanPos, mScanPending, end);
}

void StreamDecoder::Compact()
{
    // Drop consumed bytes once they are a good share of the buffer, so a long stream does not grow it.
    if (mOffset > 0 && (mOffset == mBuffer.size() || mOffset > 65536))
    {
        mBuffer.erase(0, mOffset);
        // scanPos counts from the start of the buffer, so an unfinished scan has to shift with the
        // bytes: offset 70000 and scan position 70010 become 0 and 10. Without a scan in progress
        // ScanValue sets it afresh.
        if (!mScanPending.empty())
            mScanPos -= mOffset;
        mOffset = 0;
    }
}

// Takes at most one message out of the buffer; callers repeat it until it returns NeedMore or
// Malformed.
StreamDecoder::Status StreamDecoder::Next(Message& out, bool& hasMsgid, std::string& problem)
{
    hasMsgid = false;
    problem.clear();
    out = Message();
    // Stays set for good: after bytes that cannot be scanned there is no telling where the next
    // message starts.
    if (mBroken)
    {
        problem = "stream is not msgpack";
        return Status::Malformed;
    }
    if (mOffset == mBuffer.size())
        return Status::NeedMore;
    size_t end = 0;
    Status status = Scan(end);
    if (status == Status::NeedMore)
    {
        Compact();
        return status;
    }
    if (status == Status::Malformed)
    {
        mBroken = true;
        problem = "bytes are not msgpack, or the message exceeds the size or nesting limits";
        return status;
    }
    mScanPending.clear();
    const size_t start = mOffset;
    // Moved on before the message is judged, so one of bad shape is skipped and the stream can go
    // on behind it.
    mOffset = end;
    status = ReadMessage(mBuffer.data() + start, end - start, out, hasMsgid, problem);
    if (status != Status::Message)
    {
        // Clears whatever ReadMessage filled in before it gave up, apart from the msgid, which the
        // caller needs for an error reply.
        const uint64_t msgid = out.msgid;
        out = Message();
        out.msgid = msgid;
    }
    // Has to wait until ReadMessage is done, because the reader points into the buffer.
    Compact();
    return status;
}

// Decodes exactly one value that fills all the bytes. nil at the top is refused as well, since
// Read is called without allowing it.
std::optional<boost::any> DecodeValue(const std::string& bytes, std::string* problem)
{
    std::string scratch;
    std::string& why = problem ? *problem : scratch;
    why.clear();
    size_t scanPos = 0;
    size_t end = 0;
    std::vector<uint64_t> pending;
    // The limit is the size of the input, so a length reaching past it is Malformed: a5 68 69 asks
    // for 5 bytes where 2 are left. NeedMore remains for input that just stops, such as empty
    // input or 92 91 01, where the outer array lacks its second item.
    switch (ScanValue(bytes, 0, bytes.size(), scanPos, pending, end))
    {
    case StreamDecoder::Status::NeedMore:
        why = "truncated value";
        return std::nullopt;
    case StreamDecoder::Status::Malformed:
        why = "not msgpack, or a length or count beyond the bytes given, or nested too deeply";
        return std::nullopt;
    default:
        break;
    }
    if (end != bytes.size())
    {
        why = "bytes after the value";
        return std::nullopt;
    }
    Reader reader(bytes.data(), bytes.size());
    boost::any value;
    if (!reader.Read(value, why))
        return std::nullopt;
    return value;
}
} // namespace tarnmarshal::wire
