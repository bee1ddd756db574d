/*
 * Parses XML documents with Expat and passes the elements and text to a SAXHandler, behind a
 * replaceable parser factory. Each Parse call creates and frees its own Expat parser, and the C
 * callbacks reach the handler through a context passed as user data. The installed factory is a
 * global that stays null until SetParserFactory provides one.
 */
#include "tarncore/Xml.h"

#include <expat.h>
#include <mutex>

namespace tarncore::xml
{
namespace
{
class ExpatParser : public Parser
{
public:
    bool Parse(const std::string& document, SAXHandler& handler, std::string* outError) override
    {
        // The encoding given here overrides the one in the document's own declaration.
        XML_Parser parser = XML_ParserCreate("UTF-8");
        if (!parser)
        {
            if (outError)
                *outError = "could not create an XML parser";
            return false;
        }
        // Lives on the stack, which is enough because Expat makes its callbacks only during
        // XML_Parse.
        Context context{&handler, false, {}};
        XML_SetUserData(parser, &context);
        XML_SetElementHandler(parser, &ExpatParser::OnStart, &ExpatParser::OnEnd);
        XML_SetCharacterDataHandler(parser, &ExpatParser::OnText);
        bool ok = XML_Parse(parser, document.data(), int(document.size()), XML_TRUE) == XML_STATUS_OK;
        // The error code and line number belong to the parser, so they are read before it is
        // freed.
        if (!ok && outError)
            *outError = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(parser));
        // A handler's failure counts only when the XML itself was well formed; otherwise Expat's
        // message is the one reported.
        if (ok && context.failed)
        {
            ok = false;
            if (outError)
                *outError = context.error;
        }
        XML_ParserFree(parser);
        return ok;
    }

private:
    struct Context
    {
        SAXHandler* handler;
        bool failed;
        std::string error;
    };

    static void OnStart(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        auto* context = static_cast<Context*>(data);
        std::vector<std::pair<std::string, std::string>> list;
        // Expat passes names and values alternately with a null at the end: {"id", "7", null}
        // gives the one pair (id, 7).
        for (size_t i = 0; attributes && attributes[i]; i += 2)
            list.emplace_back(attributes[i], attributes[i + 1] ? attributes[i + 1] : "");
        try
        {
            context->handler->StartElement(name, list);
        }
        catch (const std::exception& e)
        {
            // The exception is recorded instead of passing through Expat's C code. Parsing goes
            // on, so the handler may still be called, and a later failure replaces the message.
            context->failed = true;
            context->error = e.what();
        }
    }
    static void OnEnd(void* data, const XML_Char* name)
    {
        auto* context = static_cast<Context*>(data);
        try
        {
            context->handler->EndElement(name);
        }
        catch (const std::exception& e)
        {
            context->failed = true;
            context->error = e.what();
        }
    }
    static void OnText(void* data, const XML_Char* text, int length)
    {
        auto* context = static_cast<Context*>(data);
        // The text has no terminating NUL, so the length is needed. One run of text may arrive in
        // several calls, and the handler has to join them.
        context->handler->Characters(std::string(text, size_t(length)));
    }
};

class ExpatParserFactory : public ParserFactory
{
public:
    std::unique_ptr<Parser> CreateParser() override { return std::make_unique<ExpatParser>(); }
};

std::mutex gMutex;
ParserFactoryHolder gFactory;
} // namespace

// Only creates the factory; the caller installs it with SetParserFactory.
ParserFactoryHolder GetDefaultParserFactory() { return std::make_unique<ExpatParserFactory>(); }

void SetParserFactory(ParserFactoryHolder& holder)
{
    std::lock_guard<std::mutex> lock(gMutex);
    // The caller receives the former factory in its holder, so it can be put back later or is
    // destroyed with the holder, outside the lock.
    std::swap(gFactory, holder);
}

ParserFactory* GetParserFactory()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // The lock covers only the reading of the pointer. The result stays owned by gFactory and is
    // valid only until a swapped-out factory is destroyed.
    return gFactory.get();
}
} // namespace tarncore::xml
