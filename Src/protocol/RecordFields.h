#pragma once
// Key tables: each record lists its keys once, in reading or writing order, and the same table drives
// its reader or writer and the key listing of the documentation. Every key is one literal.
#include "protocol/BinaryDataIO.h"
#include "protocol/MediaTypeObjects.h"
#include "protocol/ValueTreeIO.h"

#include <cstddef>
#include <string>
#include <vector>

namespace KestrelServer
{
// One key of a record as the documentation lists it.
struct KeyDescription
{
    std::string key;
    std::string kind; // what a reader accepts, or what a writer writes
    std::string rule; // absent-key default, or when the key is written
};

struct RecordDescription
{
    std::string record;
    bool written = false; // false: read from requests; true: written into replies
    std::vector<KeyDescription> keys;
};

namespace fields
{
template <class> struct Member;
template <class R, class T> struct Member<T R::*>
{
    using Record = R;
    using Type = T;
};
template <auto M> using RecordOf = typename Member<decltype(M)>::Record;
template <auto M> using TypeOf = typename Member<decltype(M)>::Type;

// The typed field reader of each field type, with what it accepts and gives for an absent key.
template <class T> struct Reader;
template <> struct Reader<bool>
{
    static bool Read(const Object& o, const char* k) { return GetBoolInObject(o, k); }
    static constexpr const char* kAccepts = "bool";
    static constexpr const char* kAbsent = "false";
};
template <> struct Reader<int32_t>
{
    static int32_t Read(const Object& o, const char* k) { return GetInt32InObject(o, k); }
    static constexpr const char* kAccepts = "integer (signed or unsigned), low 32 bits";
    static constexpr const char* kAbsent = "0";
};
template <> struct Reader<uint32_t>
{
    static uint32_t Read(const Object& o, const char* k) { return GetUInt32InObject(o, k); }
    static constexpr const char* kAccepts = "integer (signed or unsigned), low 32 bits";
    static constexpr const char* kAbsent = "0";
};
template <> struct Reader<int64_t>
{
    static int64_t Read(const Object& o, const char* k) { return GetInt64InObject(o, k); }
    static constexpr const char* kAccepts = "integer (signed or unsigned), 64 bits";
    static constexpr const char* kAbsent = "0";
};
template <> struct Reader<uint64_t>
{
    static uint64_t Read(const Object& o, const char* k) { return GetUInt64InObject(o, k); }
    static constexpr const char* kAccepts = "integer (signed or unsigned), 64 bits";
    static constexpr const char* kAbsent = "0";
};
template <> struct Reader<double>
{
    static double Read(const Object& o, const char* k) { return GetDoubleInObject(o, k); }
    static constexpr const char* kAccepts = "double or integer (signed or unsigned)";
    static constexpr const char* kAbsent = "0.0";
};
template <> struct Reader<tarncore::utility::UTF16String>
{
    static tarncore::utility::UTF16String Read(const Object& o, const char* k)
    {
        return GetUTF16StringInObject(o, k);
    }
    static constexpr const char* kAccepts = "string";
    static constexpr const char* kAbsent = "empty";
};
template <> struct Reader<LC::BinaryData>
{
    static LC::BinaryData Read(const Object& o, const char* k) { return GetBinaryDataInObject(o, k); }
    static constexpr const char* kAccepts = "string, base64 text";
    static constexpr const char* kAbsent = "empty";
};

template <class Record> struct ReadField
{
    const char* key;
    void (*read)(const Object& object, const char* key, Record& record);
    const char* accepts;
    const char* absent;
};

template <auto M> void ReadMember(const Object& o, const char* key, RecordOf<M>& record)
{
    record.*M = Reader<TypeOf<M>>::Read(o, key);
}

// A key read with the field type's reader into member M.
template <auto M> constexpr ReadField<RecordOf<M>> In(const char* key)
{
    return {key, &ReadMember<M>, Reader<TypeOf<M>>::kAccepts, Reader<TypeOf<M>>::kAbsent};
}

// Reads every key in table order, each replacing its field.
template <class Record, size_t N>
void ReadFields(const Object& o, const ReadField<Record> (&table)[N], Record& record)
{
    for (const ReadField<Record>& field : table)
        field.read(o, field.key, record);
}

// What the writer of each field type writes.
template <class T> struct Kind
{
    static constexpr const char* kWritten = "object";
};
template <> struct Kind<bool>
{
    static constexpr const char* kWritten = "bool";
};
template <> struct Kind<int32_t>
{
    static constexpr const char* kWritten = "signed integer";
};
template <> struct Kind<uint32_t>
{
    static constexpr const char* kWritten = "unsigned integer";
};
template <> struct Kind<int64_t>
{
    static constexpr const char* kWritten = "signed integer (64-bit)";
};
template <> struct Kind<uint64_t>
{
    static constexpr const char* kWritten = "unsigned integer (64-bit)";
};
template <> struct Kind<double>
{
    static constexpr const char* kWritten = "double";
};
template <> struct Kind<tarncore::utility::Guid>
{
    static constexpr const char* kWritten = "string, Guid text (36 characters)";
};
template <> struct Kind<tarncore::utility::UTF16String>
{
    static constexpr const char* kWritten = "string";
};
template <> struct Kind<std::string>
{
    static constexpr const char* kWritten = "string";
};
template <> struct Kind<LC::BinaryData>
{
    static constexpr const char* kWritten = "string, base64 text";
};
template <> struct Kind<tarnmediatypes::PixelAspectRatio>
{
    static constexpr const char* kWritten = "object {\"numerator\": unsigned, \"denominator\": unsigned}";
};
template <> struct Kind<std::vector<tarnmediatypes::PixelAspectRatio>>
{
    static constexpr const char* kWritten = "array of {\"numerator\": unsigned, \"denominator\": unsigned}";
};
template <> struct Kind<std::vector<tarnmediatypes::FrameRate>>
{
    static constexpr const char* kWritten = "array of {\"ticksperframe\": signed 64-bit}";
};
template <> struct Kind<std::vector<tarnmediatypes::PixelFormat>>
{
    static constexpr const char* kWritten = "array of {\"fourcc\": unsigned, \"properties\": unsigned}";
};
template <> struct Kind<std::vector<int32_t>>
{
    static constexpr const char* kWritten = "array of signed integers";
};
template <> struct Kind<std::vector<tarncore::utility::UTF16String>>
{
    static constexpr const char* kWritten = "array of strings";
};

template <class Record> struct WriteField
{
    const char* key;
    boost::any (*write)(const Record& record);
    const char* kind;
    bool (*when)(const Record& record) = nullptr;
    const char* rule = "always";

    // The same key, written only when the predicate holds.
    constexpr WriteField When(bool (*predicate)(const Record&), const char* text) const
    {
        WriteField field = *this;
        field.when = predicate;
        field.rule = text;
        return field;
    }
};

template <auto M> boost::any WriteMember(const RecordOf<M>& record)
{
    return ToAny(record.*M);
}
template <auto M> boost::any WriteMemberSigned(const RecordOf<M>& record)
{
    return ToAny(static_cast<int32_t>(record.*M));
}

// A key written with the field type's writer from member M.
template <auto M> constexpr WriteField<RecordOf<M>> Out(const char* key)
{
    return {key, &WriteMember<M>, Kind<TypeOf<M>>::kWritten};
}
// A 32-bit four-character code written with the signed encoding.
template <auto M> constexpr WriteField<RecordOf<M>> OutSigned(const char* key)
{
    static_assert(sizeof(TypeOf<M>) == 4, "a 32-bit field");
    return {key, &WriteMemberSigned<M>, "signed integer"};
}

// An empty object, then every key in table order whose condition holds.
template <class Record, size_t N>
boost::any WriteFields(const WriteField<Record> (&table)[N], const Record& record)
{
    boost::any object = Object();
    for (const WriteField<Record>& field : table)
        if (!field.when || field.when(record))
            tarncore::serialization::AddToObject(object, field.key, field.write(record));
    return object;
}

template <class Record, size_t N>
RecordDescription Describe(const char* name, const ReadField<Record> (&table)[N])
{
    RecordDescription d{name, false, {}};
    for (const ReadField<Record>& field : table)
        d.keys.push_back({field.key, field.accepts, field.absent});
    return d;
}

template <class Record, size_t N>
RecordDescription Describe(const char* name, const WriteField<Record> (&table)[N])
{
    RecordDescription d{name, true, {}};
    for (const WriteField<Record>& field : table)
        d.keys.push_back({field.key, field.kind, field.rule});
    return d;
}
} // namespace fields
} // namespace KestrelServer
