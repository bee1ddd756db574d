/*
 * Lets the QuickTime tests call request bodies, build component lists and read preferences without
 * a client or the user's own settings. MakeResponder ties a ReplyRecorder to a responder; a body
 * answers through it, and the test then unpacks the recorded value with the cast helpers.
 * Component specs made here go to QTLayer's replaceable registry. PreferencesFolder and
 * CaptureTrace both work through environment variables, so they affect the whole process while in
 * use.
 */
#pragma once
// Shared pieces of the QuickTime services tests: a reply recorder, a private preferences folder and fake
// components.
#include "QuickTime/ComponentRegistry.h"
#include "tarncore/Config.h"
#include "tarncore/Debug.h"
#include "tarncore/Strings.h"
#include "tarncore/ValueTree.h"
#include "tarnmarshal/Responder.h"

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qttest
{
// The parameter takes exactly four characters and the terminator, so a literal of another length
// doesn't compile. A zero byte inside the four is accepted.
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

class ReplyRecorder : public tarnmarshal::ReplyChannel
{
public:
    void SendResult(uint64_t, const tarncore::serialization::ValuePtr& result) override
    {
        results.push_back(result);
    }
    void SendError(uint64_t, int32_t code, const std::string&) override { errors.push_back(code); }
    std::vector<tarncore::serialization::ValuePtr> results;
    std::vector<int32_t> errors;

    // The one reply's "value".
    const boost::any& Value() const
    {
        // A wrong count is reported without stopping the test; with no reply at all, the at(0)
        // below throws. The returned reference points into the recorded result, so the recorder
        // must outlive its use.
        EXPECT_EQ(results.size(), 1u);
        const auto& object = boost::any_cast<const tarncore::serialization::Object&>(*results.at(0));
        return *object.at("value");
    }
};

inline tarnmarshal::Responder MakeResponder(const boost::shared_ptr<ReplyRecorder>& recorder)
{
    return tarnmarshal::Responder(recorder, 1, "Test");
}

inline std::vector<uint64_t> UnsignedArray(const boost::any& value)
{
    std::vector<uint64_t> items;
    // The cast needs the exact stored type: an item held as int64_t throws instead of being
    // converted.
    for (const auto& item : boost::any_cast<const tarncore::serialization::Array&>(value))
        items.push_back(boost::any_cast<uint64_t>(*item));
    return items;
}

// {extension, description} pairs of an extension list reply, in UTF-8.
inline std::vector<std::pair<std::string, std::string>> ExtensionPairs(const boost::any& value)
{
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : boost::any_cast<const tarncore::serialization::Array&>(value))
    {
        const auto& object = boost::any_cast<const tarncore::serialization::Object&>(*item);
        items.emplace_back(
            boost::any_cast<std::string>(*object.at("inImportableFileExtensionItem.extension")),
            boost::any_cast<std::string>(*object.at("inImportableFileExtensionItem.description")));
    }
    return items;
}

// Version and flags have defaults because many tests care only about the three codes. The last
// field of the description, the flags mask, stays zero.
inline QTLayer::ComponentSpec FakeComponent(OSType type, OSType subtype, OSType maker, long version = 0x10000,
                                            uint32_t flags = 0)
{
    QTLayer::ComponentSpec spec;
    spec.description = {type, subtype, maker, flags, 0};
    spec.name = "fake";
    spec.version = version;
    return spec;
}

inline QTLayer::ComponentSpec GraphicsExporter()
{
    return FakeComponent(C("grex"), C("PNGf"), C("test"));
}

// A fresh XDG_CONFIG_HOME with the configuration names the server sets at start-up.
class PreferencesFolder
{
public:
    PreferencesFolder()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kestrel-qt-XXXXXX";
        mRoot = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", mRoot.c_str(), 1);
        tarncore::config::SetCompanyName(u"Halvex");
        tarncore::config::SetApplicationName(u"KestrelServer");
        tarncore::config::SetClientVersion(u"11.1");
    }
    ~PreferencesFolder()
    {
        std::error_code error;
        // Gives the owner full rights again in case a test took them away, since the removal below
        // would fail without them. Both calls report through an error code, so a folder that was
        // never created doesn't make the destructor throw.
        std::filesystem::permissions(Common(), std::filesystem::perms::owner_all, error);
        std::filesystem::remove_all(mRoot, error);
    }
    std::string Root() const { return mRoot; }
    std::string Common() const { return mRoot + "/Halvex/Common"; }
    // The file name carries the client version set in the constructor; the two must change
    // together.
    std::string RulesFile() const { return Common() + "/StrandQTCodecRules11.1.xml"; }

private:
    std::string mRoot;
};

// Trace lines written to stderr while `action` runs, with only `categories` enabled.
template <class F> std::string CaptureTrace(const char* categories, F action)
{
    ::setenv("KESTREL_TRACE", categories, 1);
    // The variable takes effect only when the settings are read again, so there is a reload after
    // setting it and another after removing it, which ends the tracing.
    tarncore::debug::ReloadTraceSettings();
    ::testing::internal::CaptureStderr();
    action();
    std::string text = ::testing::internal::GetCapturedStderr();
    ::unsetenv("KESTREL_TRACE");
    tarncore::debug::ReloadTraceSettings();
    return text;
}
} // namespace qttest
