#pragma once
// A fresh temporary folder used as HOME for one test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kva::testing {

class temp_home {
public:
    temp_home() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kva-home-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        ::unsetenv("USERPROFILE");
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~temp_home() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_home(const temp_home&) = delete;
    temp_home& operator=(const temp_home&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data() const { return path_ / ".kalvoren-agent"; }

private:
    std::filesystem::path path_;
};

}  // namespace kva::testing
