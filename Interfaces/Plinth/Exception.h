/*
 * Gives this library's exceptions one base, itself catchable as std::exception.
 */
#pragma once
#include <exception>

namespace Plinth
{
class Exception : public std::exception
{
public:
    Exception() = default;
    const char* what() const noexcept override { return "Plinth exception"; }
};

// InterfaceRef's operator-> throws this when the reference is empty; Get() returns null instead.
class NullInterfaceException : public Exception
{
public:
    const char* what() const noexcept override { return "A NULL interface pointer has been dereferenced."; }
};
} // namespace Plinth
