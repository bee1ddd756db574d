#pragma once
// The msgpack-rpc byte form of value trees and messages, for peers that speak the protocol directly
// (the command-line client and the end-to-end tests) and for the RPC layer itself.
#include "tarncore/ValueTree.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnmarshal::wire
{
// Deepest nesting of arrays and maps a message may have; the message array itself is level 1.
constexpr size_t kMaxNesting = 64;

enum class MessageType : int
{
    Request = 0,
    Response = 1,
    Notification = 2
};

struct Message
{
    MessageType type = MessageType::Request;
    uint64_t msgid = 0;                    // requests and responses
    std::string method;                    // requests and notifications
    tarncore::serialization::Array params; // requests and notifications
    // Responses: error is empty (nil) or holds the error value ([code, text]); result is empty for nil.
    boost::any error;
    boost::any result;
    bool errorIsNil = true;
    bool resultIsNil = true;
};

// int64_t always in a signed format, uint64_t in an unsigned one, double as float 64.
std::string EncodeValue(const boost::any& value);
std::string EncodeRequest(uint64_t msgid, const std::string& method,
                          const tarncore::serialization::Array& params);
std::string EncodeNotification(const std::string& method, const tarncore::serialization::Array& params);
// error/result empty = nil.
std::string EncodeResponse(uint64_t msgid, const boost::any& error, const boost::any& result);

// Splits a byte stream into messages. Feed bytes as they arrive, then call Next until it says NeedMore.
class StreamDecoder
{
public:
    enum class Status
    {
        Message,  // *out holds the next message
        NeedMore, // incomplete; feed more bytes
        BadShape, // well-formed msgpack that is not a valid message; *out has msgid if one could be read
        Malformed // not msgpack (or beyond the limits): the stream cannot go on
    };

    explicit StreamDecoder(size_t maxMessageSize = 64 * 1024 * 1024) : mMax(maxMessageSize) {}
    void Feed(const char* data, size_t size) { mBuffer.append(data, size); }
    // On BadShape: hasMsgid tells whether out.msgid is meaningful (a request that can be answered), and
    // problem says what was wrong.
    Status Next(Message& out, bool& hasMsgid, std::string& problem);
    size_t Buffered() const { return mBuffer.size() - mOffset; }

private:
    // Finds where the value starting at mOffset ends, resuming where the last call stopped so that a
    // large message arriving in pieces is scanned once.
    Status Scan(size_t& end);
    void Compact();

    std::string mBuffer;
    size_t mOffset = 0;
    size_t mMax;
    bool mBroken = false;
    size_t mScanPos = 0;                // next unscanned byte of the current value
    std::vector<uint64_t> mScanPending; // items still to read at each open container level
};

// Decodes one whole value (for tests); nullopt with a problem text when the bytes are not one valid value.
std::optional<boost::any> DecodeValue(const std::string& bytes, std::string* problem = nullptr);
} // namespace tarnmarshal::wire
