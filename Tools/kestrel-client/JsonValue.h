#pragma once
// JSON text <-> value tree, for arguments typed on the command line and replies printed by the client.
//
// The value tree tells signed from unsigned integers and has no null, so the mapping is:
//   42, -7                 signed 64-bit integer
//   {"$u": 42}             unsigned 64-bit integer (the only key of its object)
//   1.5, 2e3, NaN, Infinity, -Infinity
//                          double (a number with '.' or an exponent; the three names are our extension)
//   "text", true, false, {...}, [...]
// null is refused; printing an absent value (a reply without a result) gives null.
#include "tarncore/ValueTree.h"

#include <stdexcept>
#include <string>

namespace KestrelClient
{
class JsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One JSON text, whole; anything after the value but blanks is an error. Throws JsonError whose text says
// where (character position, from 1) and what is wrong.
boost::any ParseJson(const std::string& text);

// Compact one-line JSON in the forms above; object keys in the tree's order.
std::string FormatJson(const boost::any& value);
} // namespace KestrelClient
