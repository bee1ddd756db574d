// The CoreFoundation objects the sessions and the export exchange: numbers, constant strings, string
// comparison, mutable arrays and dictionaries with their retain rules.
#include "QuickTime/CoreFoundation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{
// Returns the text as UTF-8, or a marker when the conversion fails, which includes text that does
// not fit the 256-byte buffer with its terminator.
std::string Text(CFStringRef s)
{
    char buffer[256];
    return CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "<not a string>";
}

TEST(CFNumber, ValuesComeBackInEveryTypeAndNarrowingIsReported)
{
    // Chosen to lie below -32768, so it fits 32 and 64 bits but not 16.
    int32_t i32 = -70000;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &i32);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(CFGetTypeID(n), CFNumberGetTypeID());
    int64_t i64 = 0;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &i64));
    EXPECT_EQ(i64, -70000);
    int16_t i16 = 0;
    EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt16Type, &i16)) << "-70000 does not fit 16 bits";
    double d = 0;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberDoubleType, &d));
    EXPECT_EQ(d, -70000.0);
    CFRelease(n);

    float gamma = 2.2f;
    CFNumberRef f = CFNumberCreate(nullptr, kCFNumberFloatType, &gamma);
    float back = 0;
    EXPECT_TRUE(CFNumberGetValue(f, kCFNumberFloat32Type, &back));
    EXPECT_EQ(back, 2.2f);
    int32_t truncated = 0;
    // A lossy conversion returns false yet still stores the truncated value, here 2 for 2.2.
    EXPECT_FALSE(CFNumberGetValue(f, kCFNumberIntType, &truncated));
    EXPECT_EQ(truncated, 2);
    CFRelease(f);

    // An unknown number type creates nothing, and the next line shows that an object of another
    // CoreFoundation type is refused rather than read as a number.
    EXPECT_EQ(CFNumberCreate(nullptr, 99, &i32), nullptr);
    EXPECT_FALSE(CFNumberGetValue(reinterpret_cast<CFNumberRef>(CFSTR("x")), kCFNumberIntType, &truncated));
}

TEST(CFString, ConstantStringsAreOneObjectPerTextAndOutliveReleases)
{
    // The same literal yields the same object, so constants can be compared by address. The two
    // releases below must not destroy it, since the text is read afterwards.
    CFStringRef a = CFSTR("CVPixelAspectRatio");
    EXPECT_EQ(a, CFSTR("CVPixelAspectRatio"));
    CFRelease(a);
    CFRelease(a);
    EXPECT_EQ(Text(a), "CVPixelAspectRatio");
    EXPECT_NE(CFSTR("HorizontalSpacing"), CFSTR("VerticalSpacing"));
}

TEST(CFString, CompareOrdersByUnitsWithOptionalCaseFolding)
{
    struct Case
    {
        const char* a;
        const char* b;
        CFOptionFlags options;
        // Without folding, "ABC" sorts before "abc" because the code of 'A' (65) is below that of
        // 'a' (97). When one text begins the other, the shorter comes first.
        CFComparisonResult expected;
    } cases[] = {
        {"abc", "abc", 0, kCFCompareEqualTo},
        {"abc", "abd", 0, kCFCompareLessThan},
        {"abd", "abc", 0, kCFCompareGreaterThan},
        {"ab", "abc", 0, kCFCompareLessThan},
        {"ABC", "abc", 0, kCFCompareLessThan},
        {"ABC", "abc", kCFCompareCaseInsensitive, kCFCompareEqualTo},
    };
    for (const Case& c : cases)
    {
        CFStringRef a = CFStringCreateWithCString(nullptr, c.a, kCFStringEncodingUTF8);
        CFStringRef b = CFStringCreateWithCString(nullptr, c.b, kCFStringEncodingUTF8);
        EXPECT_EQ(CFStringCompare(a, b, c.options), c.expected) << c.a << " " << c.b;
        CFRelease(a);
        CFRelease(b);
    }
}

TEST(CFDictionary, KeysMatchByTextValuesAreRetainedAndReplaced)
{
    int32_t ten = 10, eleven = 11;
    CFNumberRef h = CFNumberCreate(nullptr, kCFNumberIntType, &ten);
    CFNumberRef v = CFNumberCreate(nullptr, kCFNumberIntType, &eleven);
    const void* keys[] = {CFSTR("HorizontalSpacing"), CFSTR("VerticalSpacing")};
    const void* values[] = {h, v};
    CFDictionaryRef dict = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    // From here on the dictionary holds the only references to the two numbers, so the reads below
    // also prove that it retained them.
    CFRelease(h);
    CFRelease(v);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(CFGetTypeID(dict), CFDictionaryGetTypeID());
    EXPECT_EQ(CFDictionaryGetCount(dict), 2);
    // Has the same text as the constant key but is a separate object, so finding the value shows
    // that keys are compared by content and not by address.
    CFStringRef made = CFStringCreateWithCString(nullptr, "VerticalSpacing", kCFStringEncodingUTF8);
    int32_t value = 0;
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dict, made)), kCFNumberIntType,
                                 &value));
    EXPECT_EQ(value, 11);

    // A capacity of 0 sets no limit. The copy takes its own references to the values, which is
    // tested by releasing the original before reading from it.
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
    CFRelease(dict);
    ASSERT_TRUE(
        CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(copy, CFSTR("HorizontalSpacing"))),
                         kCFNumberIntType, &value));
    EXPECT_EQ(value, 10) << "the copy keeps the values after the original is gone";
    // Setting a key that is already there replaces its value, so the count stays at 2, although
    // the key object differs from the stored one.
    CFDictionarySetValue(copy, made, kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetCount(copy), 2);
    EXPECT_EQ(CFDictionaryGetValue(copy, CFSTR("VerticalSpacing")), kCFBooleanTrue);
    CFDictionaryRemoveValue(copy, CFSTR("HorizontalSpacing"));
    EXPECT_FALSE(CFDictionaryContainsKey(copy, CFSTR("HorizontalSpacing")));
    EXPECT_EQ(CFDictionaryGetCount(copy), 1);
    CFDictionarySetValue(copy, CFSTR("Null"), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(copy), 1) << "null values are not stored";
    CFRelease(copy);
    CFRelease(made);

    // A null among the values makes the creation fail as a whole, whereas setting a null on a
    // mutable dictionary just stores nothing.
    const void* badValues[] = {nullptr, nullptr};
    EXPECT_EQ(CFDictionaryCreate(nullptr, keys, badValues, 2, nullptr, nullptr), nullptr);
}

// Three values are appended but the count is 2, because the null is ignored. The first string is
// released right after being added, so reading it back depends on the array's own reference.
TEST(CFArray, MutableArraysAppendAndRetainTheirValues)
{
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFStringRef s = CFStringCreateWithCString(nullptr, "one", kCFStringEncodingUTF8);
    CFArrayAppendValue(array, s);
    CFRelease(s);
    CFArrayAppendValue(array, CFSTR("two"));
    CFArrayAppendValue(array, nullptr);
    ASSERT_EQ(CFArrayGetCount(array), 2);
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 0))), "one");
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 1))), "two");
    EXPECT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
    CFRelease(array);
}
} // namespace
