#pragma once
// Installs itself as the process error manager for the life of a test and keeps every report.
#include "tarncore/Config.h"

#include <string>
#include <vector>

struct ErrorReport
{
    int level;
    std::string message;
    unsigned number1;
    int number2;
};

class RecordingErrorManager : public tarncore::config::ErrorManager
{
public:
    RecordingErrorManager() : mPrevious(Get()) { Set(this); }
    ~RecordingErrorManager() override { Set(mPrevious); }
    void ReportError(int level, const std::string& message, unsigned number1, int number2) override
    {
        reports.push_back({level, message, number1, number2});
    }
    std::vector<ErrorReport> reports;

private:
    ErrorManager* mPrevious;
};

inline const char* const kInputContractMessage =
    "$$$/tarncore/utility/Error/Contract/InputContractViolation=An input contract violation has occurred!";
