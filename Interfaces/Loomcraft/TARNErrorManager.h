#pragma once
// The process error manager: every error a library raises is traced under "Halvex KestrelServer", and
// execution goes on.
#include "tarncore/Config.h"

namespace LC
{
class TARNErrorManager : public tarncore::config::ErrorManager
{
public:
    void ReportError(int level, const std::string& message, unsigned number1, int number2) override;
};
} // namespace LC
