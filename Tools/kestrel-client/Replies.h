#pragma once
// Reading the server's replies for a person: one key of a record, four-character codes, error replies and
// what the result codes of the movie requests mean.
#include "tarncore/ValueTree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KestrelClient
{
// Readers of one key of a record; a missing or odd key reads as 0, false, "" or nothing.
int64_t IntegerKey(const tarncore::serialization::Object& record, const std::string& key);
bool BoolKey(const tarncore::serialization::Object& record, const std::string& key);
std::string StringKey(const tarncore::serialization::Object& record, const std::string& key);
std::vector<int64_t> IntegersKey(const tarncore::serialization::Object& record, const std::string& key);

// 'avc1', with unprintable bytes as \xNN.
std::string FourCCText(int64_t code);

// "error CODE: TEXT" for an error reply's [code, text]; its JSON otherwise.
std::string DescribeError(const boost::any& error);

// The code with what it means, when it is one of the known ones: an import result of OpenMovieFromFile,
// an export result, a GetMovieVideo answer.
std::string DescribeImportResult(int64_t code);
std::string DescribeExportResult(int64_t code);
std::string DescribeFrameResult(int64_t code);
} // namespace KestrelClient
