#pragma once
// The XML parser factory of the core library. Parsers are SAX-style; the default factory makes expat
// parsers.
#include <memory>
#include <utility>
#include <vector>
#include <string>

namespace tarncore::xml
{
class SAXHandler
{
public:
    virtual ~SAXHandler() = default;
    virtual void StartElement(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) = 0;
    virtual void EndElement(const std::string& name) = 0;
    virtual void Characters(const std::string& text) { (void)text; }
};

class Parser
{
public:
    virtual ~Parser() = default;
    // Parses a whole document; false with a message on malformed input.
    virtual bool Parse(const std::string& document, SAXHandler& handler, std::string* outError) = 0;
};

class ParserFactory
{
public:
    virtual ~ParserFactory() = default;
    virtual std::unique_ptr<Parser> CreateParser() = 0;
};

using ParserFactoryHolder = std::unique_ptr<ParserFactory>;

ParserFactoryHolder GetDefaultParserFactory();
// Takes what the holder owns; the factory installed before comes back in the holder.
void SetParserFactory(ParserFactoryHolder& holder);
ParserFactory* GetParserFactory();
} // namespace tarncore::xml
