#pragma once
// Fresh temporary folders for one test, removed afterwards; and HOME pointed
// at one (so the test has a data folder of its own).
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kva::test {

class temp_dir {
public:
    explicit temp_dir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / "kva-test-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = std::filesystem::canonical(pattern);
    }
    ~temp_dir() {
        if (path_.empty()) return;
        std::error_code ignored;
        // A test may have taken its own rights away from something inside.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class temp_home {
public:
    temp_home() {
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::unsetenv("USERPROFILE");
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~temp_home() {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    }

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path data() const { return path() / ".kalvoren-agent"; }
    std::filesystem::path models() const { return data() / "models"; }

private:
    temp_dir dir_;
    std::optional<std::string> old_home_;
};

}  // namespace kva::test
