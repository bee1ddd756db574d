#pragma once
// The client's exit codes, and a failure that ends the run with one of them.
#include <iostream>
#include <stdexcept>
#include <string>

namespace KestrelClient
{
const int kSucceeded = 0;
const int kErrorReply = 1;
const int kUsageError = 2;
const int kServerFailed = 3;

// The message is for a person; the code is the exit status.
class Failure : public std::runtime_error
{
public:
    Failure(int code, const std::string& message) : std::runtime_error(message), mCode(code) {}
    int Code() const { return mCode; }

private:
    int mCode;
};

// Says why a command cannot go on, on stderr, and gives the exit code back; the server is still let go
// cleanly.
inline int Refuse(int code, const std::string& message)
{
    std::cerr << "kestrel-client: " << message << "\n";
    return code;
}
} // namespace KestrelClient
