#pragma once
// A temporary folder of the test's own, removed with everything in it (kept for inspection when
// KESTREL_KEEP_TEST_FILES is set).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kestreltest
{

class TempDir
{
public:
    // `prefix` names the folder in the temporary directory, so a kept one tells which tests made it.
    explicit TempDir(const std::string& prefix = "kestrel-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()))
            mPath = buffer.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!mPath.empty() && !std::getenv("KESTREL_KEEP_TEST_FILES"))
            std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

} // namespace kestreltest
