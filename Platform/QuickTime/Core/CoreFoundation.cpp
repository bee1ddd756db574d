// Reference-counted strings, numbers, booleans, arrays and dictionaries. Only objects this layer made are
// ever used: anything else is refused like a null reference.
#include "Core/CoreFoundationObjects.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

// Implements a small set of CoreFoundation calls over C++ classes that share the CFObject header.
// Creating calls allocate an object with one reference and enter its address in gLive; later calls
// pass the pointer they are given through Live and a dynamic_cast, so an unknown, released or
// wrongly typed reference is turned away before it is read. Text is held as UTF-8 and converted
// where a call counts or copies UTF-16. Containers retain what is put in them, and CFRelease gives
// those references back when the container is destroyed. One recursive mutex guards the registry
// and the counts.
struct CFObject
{
    // CFRelease deletes through a CFObject pointer, so the destructor must be virtual; it also
    // makes the class polymorphic, which the dynamic_casts on live objects depend on.
    virtual ~CFObject() = default;
    int references = 1;
    bool immortal = false; // constant strings and the booleans: retain and release leave them alone
};
struct __CFString : CFObject
{
    std::string text;
};
struct __CFArray : CFObject
{
    std::vector<CFTypeRef> values; // each retained
};
struct __CFURL : CFObject
{
    std::string path; // absolute, UTF-8
};
struct __CFNumber : CFObject
{
    // Chooses which of the two fields below holds the value; the other stays 0.
    bool isFloat = false;
    int64_t integer = 0;
    double real = 0;
};
struct __CFBoolean : CFObject
{
    bool value = false;
};
struct __CFDictionary : CFObject
{
    std::vector<std::pair<CFTypeRef, CFTypeRef>> pairs; // each key and value retained
};

namespace
{
// Recursive because calls nest while it is held: CFRelease calls itself for the contents of a
// container, and CFArrayCreate calls CFArrayAppendValue. A plain mutex would deadlock there.
std::recursive_mutex gMutex;
// Addresses of the objects that exist now. An object must be entered when it is made and taken out
// before it is deleted, because membership here decides whether a pointer may be dereferenced.
std::unordered_set<const CFObject*> gLive;

// Zero is left out, since CFGetTypeID returns it for a reference that is not live.
enum : CFTypeID
{
    kStringTypeID = 7,
    kNumberTypeID = 22,
    kArrayTypeID = 19,
    kDictionaryTypeID = 18,
    kBooleanTypeID = 21,
    kURLTypeID = 29,
};

__CFBoolean* MakeBoolean(bool value)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* boolean = new __CFBoolean;
    boolean->value = value;
    boolean->immortal = true;
    gLive.insert(boolean);
    return boolean;
}

// Looks the address up without dereferencing it; null is not in the set either. Call it with
// gMutex held and keep the lock while the result is in use, or another thread could release the
// object.
const CFObject* Live(CFTypeRef cf)
{
    auto* object = static_cast<const CFObject*>(cf);
    return gLive.count(object) ? object : nullptr;
}

bool ValidUTF8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size())
    {
        auto c = uint8_t(text[i]);
        // The leading bits give the number of bytes that follow: 0xc3 shifted right by 5 is 0x6,
        // so one follows, and 0xe2 shifted by 4 is 0xe, so two follow. The 9 marks a byte that
        // cannot start a sequence, such as a stray 0x80.
        size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
        // 0xc0 and 0xc1 could only spell a character below 0x80 in two bytes, so they are refused.
        // The length test keeps the loop below inside the text: in a text of 3 bytes, a lead at
        // index 1 that wants two more gives 3 >= 3 and fails.
        if (more == 9 || (more == 1 && c < 0xc2) || (more > 0 && i + more >= text.size()))
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((uint8_t(text[i + k]) >> 6) != 0x2)
                return false;
        i += more + 1;
    }
    return true;
}
// UTF-8 -> UTF-16; false for text that is not UTF-8.
bool ToUTF16(const std::string& text, std::u16string* out)
{
    // The decoding below has no bounds or lead-byte checks of its own and relies on this test.
    if (!ValidUTF8(text))
        return false;
    out->clear();
    for (size_t i = 0; i < text.size();)
    {
        auto c = uint8_t(text[i]);
        size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : 3;
        // Keeps the payload bits of the lead byte; each continuation byte then adds six. The bytes
        // 0xe2 0x82 0xac go through 0x2 and 0x82 to 0x20ac.
        uint32_t cp = more == 0 ? c : more == 1 ? (c & 0x1fu) : more == 2 ? (c & 0x0fu) : (c & 0x07u);
        for (size_t k = 1; k <= more; ++k)
            cp = (cp << 6) | (uint8_t(text[i + k]) & 0x3fu);
        // Beyond 16 bits a character takes a surrogate pair: U+1F600 less 0x10000 is 0xf600, whose
        // upper part 0x3d gives 0xd83d and whose low ten bits 0x200 give 0xde00.
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            out->push_back(char16_t(0xd800 + (cp >> 10)));
            out->push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        }
        else
            out->push_back(char16_t(cp));
        i += more + 1;
    }
    return true;
}

// Fails on an unpaired surrogate. *out then holds what was converted up to there, so callers must
// not use it after a false result.
bool ToUTF8(const UniChar* chars, size_t count, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < count; ++i)
    {
        uint32_t cp = chars[i];
        if (cp >= 0xd800 && cp < 0xdc00)
        {
            // A high surrogate needs a low one right behind it. The ++i below consumes that second
            // unit, so the loop does not meet it again as a stray low surrogate.
            if (i + 1 >= count || chars[i + 1] < 0xdc00 || chars[i + 1] >= 0xe000)
                return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (uint32_t(chars[++i]) - 0xdc00);
        }
        else if (cp >= 0xdc00 && cp < 0xe000)
            return false;
        // The size of the code point picks one to four bytes: 0xe9 needs two and becomes 0xc3
        // 0xa9, while U+1F600 needs four and becomes 0xf0 0x9f 0x98 0x80.
        if (cp < 0x80)
            out->push_back(char(cp));
        else if (cp < 0x800)
        {
            out->push_back(char(0xc0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        }
        else if (cp < 0x10000)
        {
            out->push_back(char(0xe0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        }
        else
        {
            out->push_back(char(0xf0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        }
    }
    return true;
}
} // namespace

namespace QTLayer
{
// Stores the bytes as given, without a UTF-8 check. Text that is not valid shows up later:
// CFStringGetLength gives 0 for it and CFStringGetCString fails.
CFStringRef NewString(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* string = new __CFString;
    string->text = text;
    gLive.insert(string);
    return string;
}

// Copies the text out under the lock, so the caller can go on using it after another thread has
// released the string. On failure *text is left alone.
bool StringText(CFStringRef string, std::string* text)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* live = dynamic_cast<const __CFString*>(Live(string));
    if (!live)
        return false;
    *text = live->text;
    return true;
}

bool URLPath(CFURLRef url, std::string* path)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* live = dynamic_cast<const __CFURL*>(Live(url));
    if (!live)
        return false;
    *path = live->path;
    return true;
}

CFArrayRef NewStringArray(const std::vector<std::string>& texts)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = new __CFArray;
    for (const std::string& text : texts)
    {
        // The array takes over the one reference a new string starts with, so there is no CFRetain
        // here; an extra one would keep the strings alive after the array is gone.
        auto* string = new __CFString;
        string->text = text;
        gLive.insert(string);
        array->values.push_back(string);
    }
    gLive.insert(array);
    return array;
}
} // namespace QTLayer

CFIndex CFArrayGetCount(CFArrayRef theArray)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = dynamic_cast<const __CFArray*>(Live(theArray));
    return array ? CFIndex(array->values.size()) : 0;
}

// The result is borrowed: no reference is added, so it lasts only while the array or another
// holder keeps the value.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = dynamic_cast<const __CFArray*>(Live(theArray));
    if (!array || idx < 0 || size_t(idx) >= array->values.size())
        return nullptr;
    return array->values[size_t(idx)];
}

bool CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    if (!buffer || bufferSize <= 0)
        return false;
    buffer[0] = '\0';
    auto* string = dynamic_cast<const __CFString*>(Live(theString));
    // Text with a zero byte inside is refused, since a C string would end early there. The size
    // test leaves room for the terminator: five bytes of text need a bufferSize of at least 6.
    // Nothing is truncated; a refused call leaves an empty string in the buffer.
    if (!string || encoding != kCFStringEncodingUTF8 || !ValidUTF8(string->text) ||
        string->text.find('\0') != std::string::npos || CFIndex(string->text.size()) >= bufferSize)
        return false;
    std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
    return true;
}

void CFRetain(CFTypeRef cf)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    if (const CFObject* object = Live(cf); object && !object->immortal)
        ++const_cast<CFObject*>(object)->references;
}

void CFRelease(CFTypeRef cf)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    const CFObject* object = Live(cf);
    // The decrement comes last in the condition, so it runs just for a live object that is not
    // immortal. A count of 2 becomes 1 and returns; a count of 1 becomes 0 and goes on to
    // destruction.
    if (!object || object->immortal || --const_cast<CFObject*>(object)->references > 0)
        return;
    // Taken out of the registry before the contents are released and the memory is freed, so the
    // dying object can no longer be found as live.
    gLive.erase(object);
    if (auto* array = dynamic_cast<const __CFArray*>(object))
        for (CFTypeRef value : array->values)
            CFRelease(value);
    if (auto* dictionary = dynamic_cast<const __CFDictionary*>(object))
        for (const auto& [key, value] : dictionary->pairs)
        {
            CFRelease(key);
            CFRelease(value);
        }
    delete object;
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars)
{
    std::string text;
    // The sign is tested before the cast to size_t, where -1 would become a huge count. A null
    // pointer is accepted with a count of 0 and makes an empty string.
    if (numChars < 0 || (numChars > 0 && !chars) || !ToUTF8(chars, size_t(numChars), &text))
        return nullptr;
    return QTLayer::NewString(text);
}

// Counts UTF-16 units, not bytes or characters: U+1F600 is four bytes of stored text and two
// units. Each call converts the whole text, so the cost grows with its length.
CFIndex CFStringGetLength(CFStringRef theString)
{
    std::string text;
    std::u16string units;
    if (!QTLayer::StringText(theString, &text) || !ToUTF16(text, &units))
        return 0;
    return CFIndex(units.size());
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer)
{
    std::string text;
    std::u16string units;
    // Negative values are ruled out before the unsigned sum, where a location of -1 and a length
    // of 2 would add up to 1 and pass. For five units, location 2 and length 3 reach 5 and still
    // fit. A refused range copies nothing, and the caller is not told.
    if (!buffer || !QTLayer::StringText(theString, &text) || !ToUTF16(text, &units) || range.location < 0 ||
        range.length < 0 || size_t(range.location) + size_t(range.length) > units.size())
        return;
    std::memcpy(buffer, units.data() + range.location, size_t(range.length) * sizeof(UniChar));
}

// Accepts absolute paths only. The buffer is measured by bufLen and needs no terminator; the
// allocator and the last argument are ignored.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const uint8_t* buffer, CFIndex bufLen, bool)
{
    if (!buffer || bufLen <= 0 || buffer[0] != '/')
        return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), size_t(bufLen));
    if (path.find('\0') != std::string::npos || !ValidUTF8(path))
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* url = new __CFURL;
    url->path = path;
    gLive.insert(url);
    return url;
}

// ---- Type identities and comparison

CFTypeID CFStringGetTypeID()
{
    return kStringTypeID;
}
CFTypeID CFNumberGetTypeID()
{
    return kNumberTypeID;
}
CFTypeID CFArrayGetTypeID()
{
    return kArrayTypeID;
}
CFTypeID CFDictionaryGetTypeID()
{
    return kDictionaryTypeID;
}
CFTypeID CFBooleanGetTypeID()
{
    return kBooleanTypeID;
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    // Casting null gives null, so a reference that is not live falls through each test to the 0 at
    // the end.
    const CFObject* object = Live(cf);
    if (dynamic_cast<const __CFString*>(object))
        return kStringTypeID;
    if (dynamic_cast<const __CFNumber*>(object))
        return kNumberTypeID;
    if (dynamic_cast<const __CFArray*>(object))
        return kArrayTypeID;
    if (dynamic_cast<const __CFDictionary*>(object))
        return kDictionaryTypeID;
    if (dynamic_cast<const __CFBoolean*>(object))
        return kBooleanTypeID;
    if (dynamic_cast<const __CFURL*>(object))
        return kURLTypeID;
    return 0;
}

// Strings and URLs are compared by content and numbers by value. Arrays, dictionaries and booleans
// have no content test here, so two of them are equal only when they are the same object.
bool CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    if (cf1 == cf2)
        return cf1 != nullptr;
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    const CFObject* a = Live(cf1);
    const CFObject* b = Live(cf2);
    if (!a || !b)
        return false;
    auto* sa = dynamic_cast<const __CFString*>(a);
    auto* sb = dynamic_cast<const __CFString*>(b);
    if (sa && sb)
        return sa->text == sb->text;
    auto* na = dynamic_cast<const __CFNumber*>(a);
    auto* nb = dynamic_cast<const __CFNumber*>(b);
    if (na && nb)
    {
        // Integers are compared as 64-bit values, because double is exact for whole numbers only
        // up to 2^53: 9007199254740993 and 9007199254740992 would look the same. With a float on
        // either side both become double, so 1 equals 1.0.
        if (!na->isFloat && !nb->isFloat)
            return na->integer == nb->integer;
        double x = na->isFloat ? na->real : double(na->integer);
        double y = nb->isFloat ? nb->real : double(nb->integer);
        return x == y;
    }
    auto* ua = dynamic_cast<const __CFURL*>(a);
    auto* ub = dynamic_cast<const __CFURL*>(b);
    return ua && ub && ua->path == ub->path;
}

CFHashCode CFHash(CFTypeRef cf)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    const CFObject* object = Live(cf);
    if (auto* string = dynamic_cast<const __CFString*>(object))
        return std::hash<std::string>()(string->text);
    if (auto* number = dynamic_cast<const __CFNumber*>(object))
        return number->isFloat ? std::hash<double>()(number->real) : std::hash<int64_t>()(number->integer);
    return CFHashCode(reinterpret_cast<uintptr_t>(cf));
}

// ---- Constant strings

CFStringRef __CFStringMakeConstantString(const char* cStr)
{
    // Keyed by text, so equal literals share one object. The map itself is never deleted, so no
    // static destructor takes it away at exit.
    static std::map<std::string, __CFString*>* constants = new std::map<std::string, __CFString*>;
    std::string text = cStr ? cStr : "";
    // Search and insertion share one lock; otherwise two threads could each make a string for the
    // same text.
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto found = constants->find(text);
    if (found != constants->end())
        return found->second;
    auto* string = new __CFString;
    string->text = text;
    // The map keeps this pointer for good. With an ordinary count a caller could release the
    // string and leave the map pointing at freed memory.
    string->immortal = true;
    gLive.insert(string);
    constants->emplace(text, string);
    return string;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding)
{
    if (!cStr || encoding != kCFStringEncodingUTF8 || !ValidUTF8(cStr))
        return nullptr;
    return QTLayer::NewString(cStr);
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFOptionFlags compareOptions)
{
    std::string text1, text2;
    std::u16string units1, units2;
    bool have1 = QTLayer::StringText(theString1, &text1) && ToUTF16(text1, &units1);
    bool have2 = QTLayer::StringText(theString2, &text2) && ToUTF16(text2, &units2);
    // A string that cannot be read sorts before one that can, and two unreadable ones count as
    // equal.
    if (!have1 || !have2)
        return have1 == have2 ? kCFCompareEqualTo : have1 ? kCFCompareGreaterThan : kCFCompareLessThan;
    // Only ASCII letters are folded, so é and É still differ. Folding goes to upper case, which
    // matters for characters between Z and a: an underscore (0x5f) sorts after the letters.
    if (compareOptions & kCFCompareCaseInsensitive)
        for (std::u16string* units : {&units1, &units2})
            for (char16_t& unit : *units)
                if (unit >= u'a' && unit <= u'z')
                    unit = char16_t(unit - u'a' + u'A');
    // Goes by UTF-16 units, whose order differs from that of code points: U+1F600 starts with
    // 0xd83d and so comes before U+FFFD.
    int order = units1.compare(units2);
    return order < 0 ? kCFCompareLessThan : order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

// ---- Numbers and booleans

namespace
{
bool IsFloatType(CFNumberType type)
{
    return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type || type == kCFNumberFloatType ||
           type == kCFNumberDoubleType;
}

// Bytes of an integer type; 0 for a float or unknown type.
size_t IntegerBytes(CFNumberType type)
{
    switch (type)
    {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        return 1;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return 2;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return 4;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
        return 8;
    case kCFNumberLongType:
        return sizeof(long);
    case kCFNumberCFIndexType:
        return sizeof(CFIndex);
    default:
        return 0;
    }
}

// Writes the narrowed value even when it does not fit, and finds the loss by converting back: 300
// stored as int8_t becomes 44, which is not 300, so the result is false.
template <typename T> bool StoreInteger(int64_t value, void* out)
{
    T narrowed = T(value);
    std::memcpy(out, &narrowed, sizeof(T));
    return int64_t(narrowed) == value;
}
} // namespace

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    if (!valuePtr)
        return nullptr;
    // The unique_ptr frees the number on the return for an unknown type. It joins gLive only once
    // it is complete, and release then hands it to the caller.
    auto number = std::make_unique<__CFNumber>();
    if (theType == kCFNumberFloat32Type || theType == kCFNumberFloatType)
    {
        float value;
        std::memcpy(&value, valuePtr, sizeof value);
        number->isFloat = true;
        number->real = value;
    }
    else if (theType == kCFNumberFloat64Type || theType == kCFNumberDoubleType)
    {
        std::memcpy(&number->real, valuePtr, sizeof(double));
        number->isFloat = true;
    }
    else
    {
        // Each case reads through the signed type of that width, so the sign is carried into 64
        // bits: the byte 0xff becomes -1, not 255.
        switch (IntegerBytes(theType))
        {
        case 1:
            number->integer = *static_cast<const int8_t*>(valuePtr);
            break;
        case 2:
        {
            int16_t value;
            std::memcpy(&value, valuePtr, sizeof value);
            number->integer = value;
            break;
        }
        case 4:
        {
            int32_t value;
            std::memcpy(&value, valuePtr, sizeof value);
            number->integer = value;
            break;
        }
        case 8:
            std::memcpy(&number->integer, valuePtr, sizeof(int64_t));
            break;
        default:
            return nullptr;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    gLive.insert(number.get());
    return number.release();
}

// A false result does not mean that nothing was written: a lossy conversion stores its value and
// then reports false. A reference that is not a live number, or an unknown type, leaves the
// destination untouched.
bool CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    if (!valuePtr)
        return false;
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* live = dynamic_cast<const __CFNumber*>(Live(number));
    if (!live)
        return false;
    if (IsFloatType(theType))
    {
        double value = live->isFloat ? live->real : double(live->integer);
        if (theType == kCFNumberFloat32Type || theType == kCFNumberFloatType)
        {
            float narrowed = float(value);
            std::memcpy(valuePtr, &narrowed, sizeof narrowed);
            // 0.5 survives the trip through float, while 0.1 comes back changed and gives false.
            // NaN never equals itself, so it needs a test of its own to count as exact.
            return double(narrowed) == value || std::isnan(value);
        }
        std::memcpy(valuePtr, &value, sizeof value);
        return live->isFloat || int64_t(value) == live->integer;
    }
    int64_t value = live->integer;
    bool exact = true;
    if (live->isFloat)
    {
        double real = live->real;
        // 9.2233720368547758e18 is 2^63. The upper limit is excluded because the largest int64_t
        // is one less, and converting a double outside the range is undefined. The test is a
        // negation so that NaN, for which both comparisons are false, also enters this branch and
        // is marked inexact.
        if (!(real >= -9.2233720368547758e18 && real < 9.2233720368547758e18))
        {
            real = std::isnan(real) ? 0 : real < 0 ? -9.2233720368547758e18 : 9.2233720368547758e18;
            value = real < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
            exact = false;
        }
        else
        {
            // The conversion drops the fraction: 2.5 becomes 2, and 2.0 is not 2.5, so the result
            // is inexact.
            value = int64_t(real);
            exact = double(value) == real;
        }
    }
    // In these returns StoreInteger stands before exact, so that && cannot skip the write when the
    // value is already known to be inexact.
    switch (IntegerBytes(theType))
    {
    case 1:
        return StoreInteger<int8_t>(value, valuePtr) && exact;
    case 2:
        return StoreInteger<int16_t>(value, valuePtr) && exact;
    case 4:
        return StoreInteger<int32_t>(value, valuePtr) && exact;
    case 8:
        return StoreInteger<int64_t>(value, valuePtr) && exact;
    default:
        return false;
    }
}

// The initialisers of both constants use gMutex and gLive, which must stay defined above them:
// globals of one source file are built in order of definition.
const CFBooleanRef kCFBooleanTrue = MakeBoolean(true);
const CFBooleanRef kCFBooleanFalse = MakeBoolean(false);

bool CFBooleanGetValue(CFBooleanRef boolean)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* live = dynamic_cast<const __CFBoolean*>(Live(boolean));
    return live && live->value;
}

// ---- Mutable arrays

const CFArrayCallBacks kCFTypeArrayCallBacks = {};

// Capacity and callbacks are ignored: the vector grows as needed, and values are held through
// CFRetain and CFRelease whatever the caller passes. That is why the callback constants can be
// empty.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = new __CFArray;
    gLive.insert(array);
    return array;
}

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks)
{
    if (numValues < 0 || (numValues > 0 && !values))
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    CFMutableArrayRef array = CFArrayCreateMutable(allocator, numValues, callBacks);
    // CFArrayAppendValue skips a value that is not live, so the array can end up shorter than
    // numValues. CFDictionaryCreate differs and refuses the whole call.
    for (CFIndex i = 0; i < numValues; ++i)
        CFArrayAppendValue(array, values[i]);
    return array;
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = dynamic_cast<const __CFArray*>(Live(theArray));
    if (!array || !Live(value))
        return;
    CFRetain(value);
    const_cast<__CFArray*>(array)->values.push_back(value);
}

// ---- Dictionaries

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {};

namespace
{
__CFDictionary* LiveDictionary(CFDictionaryRef theDict)
{
    return const_cast<__CFDictionary*>(dynamic_cast<const __CFDictionary*>(Live(theDict)));
}

// Searches in insertion order with CFEqual, so a string key matches another string of the same
// text. The pointer leads into the vector and is void once a pair is added or removed.
std::pair<CFTypeRef, CFTypeRef>* FindPair(__CFDictionary* dictionary, const void* key)
{
    for (auto& pair : dictionary->pairs)
        if (CFEqual(pair.first, key))
            return &pair;
    return nullptr;
}
} // namespace

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* dictionary = new __CFDictionary;
    gLive.insert(dictionary);
    return dictionary;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
{
    if (numValues < 0 || (numValues > 0 && (!keys || !values)))
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    // Checks all keys and values before making anything, so a refusal leaves no half-filled
    // dictionary to release.
    for (CFIndex i = 0; i < numValues; ++i)
        if (!Live(keys[i]) || !Live(values[i]))
            return nullptr;
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(allocator, numValues, keyCallBacks, valueCallBacks);
    // When a key occurs twice, the first key object stays and the last value wins, because
    // CFDictionarySetValue replaces the value of an equal key.
    for (CFIndex i = 0; i < numValues; ++i)
        CFDictionarySetValue(dictionary, keys[i], values[i]);
    return dictionary;
}

// Copies the pairs, not the objects: both dictionaries then hold references to the same keys and
// values. A source that is not a live dictionary gives an empty copy, not null.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFDictionaryRef theDict)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    CFMutableDictionaryRef copy = CFDictionaryCreateMutable(allocator, capacity, nullptr, nullptr);
    if (__CFDictionary* source = LiveDictionary(theDict))
        for (const auto& [key, value] : source->pairs)
            CFDictionarySetValue(copy, key, value);
    return copy;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    __CFDictionary* dictionary = LiveDictionary(theDict);
    return dictionary ? CFIndex(dictionary->pairs.size()) : 0;
}

// Null means that the key or the dictionary was not found, since CFDictionarySetValue never stores
// a null value. The result is borrowed, as in CFArrayGetValueAtIndex.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    __CFDictionary* dictionary = LiveDictionary(theDict);
    auto* pair = dictionary ? FindPair(dictionary, key) : nullptr;
    return pair ? pair->second : nullptr;
}

bool CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    __CFDictionary* dictionary = LiveDictionary(theDict);
    return dictionary && FindPair(dictionary, key);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    __CFDictionary* dictionary = LiveDictionary(theDict);
    if (!dictionary || !Live(key) || !Live(value))
        return;
    // Retained before the old value is released: when both are the same object and the dictionary
    // holds its last reference, the other order would free it.
    CFRetain(value);
    if (auto* pair = FindPair(dictionary, key))
    {
        CFRelease(pair->second);
        pair->second = value;
        return;
    }
    // A key is retained for a new pair only; on replacement the old key object stays in place.
    CFRetain(key);
    dictionary->pairs.emplace_back(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    __CFDictionary* dictionary = LiveDictionary(theDict);
    if (!dictionary)
        return;
    for (auto it = dictionary->pairs.begin(); it != dictionary->pairs.end(); ++it)
        if (CFEqual(it->first, key))
        {
            // Copied out first, because the iterator is void after erase. The pair leaves the
            // dictionary before its references are given back.
            CFTypeRef oldKey = it->first, oldValue = it->second;
            dictionary->pairs.erase(it);
            CFRelease(oldKey);
            CFRelease(oldValue);
            return;
        }
}
