#pragma once
#include <string>
// SAX-style parsing of a file through the installed parser factory, with names and values in UTF-16.
#include "tarncore/Strings.h"

#include <map>
#include <memory>
#include <stdexcept>

namespace tarncore::xml
{
using AttributeMap = std::map<utility::UTF16String, utility::UTF16String>;

class parse_exception : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class AbstractParseHandler
{
public:
    virtual ~AbstractParseHandler() = default;
    virtual void StartDocument() {}
    virtual void StartElement(const utility::UTF16String& name, const AttributeMap& attributes)
    {
        (void)name;
        (void)attributes;
    }
    virtual void EndElement(const utility::UTF16String& name) { (void)name; }
    virtual void Characters(const utility::UTF16String& text) { (void)text; }
    virtual void EndDocument() {}
};

class DocumentParser
{
public:
    virtual ~DocumentParser() = default;
    // Reports the document's elements to the handler in order. A file that cannot be read raises
    // filesupport::file_exception; malformed XML raises parse_exception after the elements before the
    // fault have been reported.
    virtual void ParseFile(const utility::UTF16String& path) = 0;
    // The same for a document held in memory (UTF-8); malformed XML raises parse_exception.
    virtual void ParseText(const std::string& document) = 0;
};

// A parser for the handler from the installed factory (the default factory when none is installed).
std::unique_ptr<DocumentParser> GetParser(AbstractParseHandler& handler);
} // namespace tarncore::xml
