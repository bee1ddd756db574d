/*
 * Parses XML from a file or from memory and passes the events to the caller's handler as UTF-16.
 * FileParser gets the bytes and a parser from the installed factory, or from a default one.
 * WideAdapter stands between that parser and the handler and converts names, attributes and text
 * on the way.
 */
#include "tarncore/XmlParseHandler.h"
#include "tarncore/Files.h"
#include "tarncore/Xml.h"

namespace tarncore::xml
{
namespace
{
// Carries the factory parser's UTF-8 events to a UTF-16 handler.
class WideAdapter : public SAXHandler
{
public:
    explicit WideAdapter(AbstractParseHandler& handler) : mHandler(handler) {}
    void StartElement(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& attributes) override
    {
        AttributeMap map;
        // A key that comes twice overwrites the earlier entry, so the last value wins.
        for (const auto& [key, value] : attributes)
            map[utility::UTF8to16(key)] = utility::UTF8to16(value);
        mHandler.StartElement(utility::UTF8to16(name), map);
    }
    void EndElement(const std::string& name) override { mHandler.EndElement(utility::UTF8to16(name)); }
    void Characters(const std::string& text) override { mHandler.Characters(utility::UTF8to16(text)); }

private:
    AbstractParseHandler& mHandler;
};

class FileParser : public DocumentParser
{
public:
    explicit FileParser(AbstractParseHandler& handler) : mHandler(handler) {}
    void ParseFile(const utility::UTF16String& path) override
    {
        Parse(filesupport::ReadWholeFile(path), utility::UTF16to8(path));
    }
    void ParseText(const std::string& document) override { Parse(document, "a document in memory"); }

private:
    void Parse(const std::string& document, const std::string& source)
    {
        // Declared ahead of parser so that it is destroyed after it: a fallback factory outlives
        // the parser it created.
        ParserFactoryHolder fallback;
        ParserFactory* factory = GetParserFactory();
        if (!factory)
        {
            fallback = GetDefaultParserFactory();
            factory = fallback.get();
        }
        std::unique_ptr<Parser> parser = factory->CreateParser();
        WideAdapter adapter(mHandler);
        std::string error;
        // Malformed input shows up while events are already flowing. The handler has then seen
        // StartDocument and perhaps some elements, and the exception takes the place of
        // EndDocument.
        mHandler.StartDocument();
        if (!parser->Parse(document, adapter, &error))
            throw parse_exception("malformed XML in " + source + ": " + error);
        mHandler.EndDocument();
    }

    AbstractParseHandler& mHandler;
};
} // namespace

std::unique_ptr<DocumentParser> GetParser(AbstractParseHandler& handler)
{
    return std::make_unique<FileParser>(handler);
}
} // namespace tarncore::xml
