#include "workspace/tree_walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "platform/fd_io.hpp"
#include "platform/real_path.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/literal_search.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/tool_text.hpp"

namespace kva {
namespace fs = std::filesystem;

bool is_skipped_walk_name(std::string_view name) {
    return name.starts_with('.') || name == "target" || name == "node_modules";
}

namespace {

// Folders held open at once while walking down; deeper folders are passed
// over, which bounds the descriptors and memory a walk can take.
constexpr size_t max_walk_depth = 256;

// A file (anything that is not a folder) met by the walk.
struct found_file {
    int dir_fd;             // the folder that lists it
    const char* name;       // its name there (NUL-terminated)
    const char* real_path;  // for a link inside the workspace: where it leads; else nullptr
    std::string_view rel;   // "/"-separated path from the base, raw bytes
    bool regular;           // a regular file (after following a link)

    std::string_view leaf() const { return name; }
};

// One folder's entries, read in one go so that its descriptor is the only
// thing kept while the walk is below it.
struct folder_frame {
    unique_fd fd;
    std::string names;  // NUL-terminated names, back to back
    std::vector<std::pair<std::uint32_t, unsigned char>> entries;  // offset in names, d_type
    size_t next = 0;
    size_t rel_len = 0;  // length of this folder's relative path
};

bool read_entries(folder_frame& frame, std::vector<char>& buffer) {
    for (;;) {
        ssize_t n = ::getdents64(frame.fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return !frame.entries.empty();  // keep what was listed before the error
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            frame.entries.emplace_back(static_cast<std::uint32_t>(frame.names.size()), entry->d_type);
            frame.names.append(name, std::strlen(name) + 1);
        }
    }
}

unsigned char type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISLNK(mode)) return DT_LNK;
    return DT_UNKNOWN;  // FIFO, socket, device: "other"
}

// The walk itself; a visitor decides what a file is worth:
//   bool may_list()          - false: this folder is not listed (limits)
//   bool file(found_file)    - false: the whole walk stops
template <class Visitor>
class tree_walk {
public:
    tree_walk(const fs::path& base, Visitor& visitor) : base_(base), visitor_(visitor), buffer_(32768) {}

    void run() {
        enter(unique_fd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        while (!stack_.empty() && !stopped_) step();
    }

private:
    void step() {
        folder_frame& frame = stack_.back();
        if (frame.next == frame.entries.size()) {
            stack_.pop_back();
            return;
        }
        auto [offset, type] = frame.entries[frame.next++];
        const char* name = frame.names.data() + offset;
        std::string_view leaf(name);
        if (is_skipped_walk_name(leaf)) return;
        rel_.resize(frame.rel_len);
        if (!rel_.empty()) rel_ += '/';
        rel_ += leaf;
        int dir_fd = frame.fd.get();

        if (type == DT_UNKNOWN) {
            struct stat info{};
            if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = type_of_mode(info.st_mode);
            if (type == DT_UNKNOWN) type = DT_FIFO;  // some kind of "other" file
        }
        switch (type) {
        case DT_DIR:
            enter(unique_fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
            return;
        case DT_REG:
            offer({dir_fd, name, nullptr, rel_, true});
            return;
        case DT_LNK:
            follow_link(dir_fd, name);
            return;
        default:
            offer({dir_fd, name, nullptr, rel_, false});
            return;
        }
    }

    // A link is followed only when it leads inside the workspace folder. One
    // that leads out or nowhere is still a name in this folder: it counts as
    // a file that cannot be read (as list_dir shows it), and whoever asks for
    // it by that name meets the guard.
    void follow_link(int dir_fd, const char* name) {
        auto real = real_path(base_.string() + "/" + rel_);
        if (!real || !path_is_inside(base_, *real)) {
            offer({dir_fd, name, nullptr, rel_, false});
            return;
        }
        struct stat info{};
        if (::stat(real->c_str(), &info) != 0) return;
        if (S_ISDIR(info.st_mode)) {
            enter(unique_fd(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
            return;
        }
        offer({dir_fd, name, real->c_str(), rel_, S_ISREG(info.st_mode)});
    }

    void offer(const found_file& file) {
        if (!visitor_.file(file)) stopped_ = true;
    }

    // Lists a folder (rel_ holds its relative path) unless the visitor's
    // limits say no, it was walked already (a link back up, a second link to
    // it) or the walk is too deep.
    void enter(unique_fd fd) {
        if (!fd || !visitor_.may_list() || stack_.size() >= max_walk_depth) return;
        struct stat info{};
        if (::fstat(fd.get(), &info) != 0) return;
        if (!walked_.emplace(info.st_dev, info.st_ino).second) return;
        folder_frame frame;
        frame.fd = std::move(fd);
        frame.rel_len = rel_.size();
        if (!read_entries(frame, buffer_)) return;
        stack_.push_back(std::move(frame));
    }

    const fs::path& base_;
    Visitor& visitor_;
    std::vector<char> buffer_;
    std::vector<folder_frame> stack_;
    std::set<std::pair<dev_t, ino_t>> walked_;
    std::string rel_;
    bool stopped_ = false;
};

class search_visitor {
public:
    search_visitor(std::string_view query, std::vector<std::string>& hits)
        : finder_(query), hits_(hits), buffer_(search_file_size_limit + 1) {}

    bool may_list() const { return hits_.size() < search_hit_limit; }

    bool file(const found_file& file) {
        if (!file.regular) return true;
        unique_fd fd(file.real_path ? ::open(file.real_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                    : ::openat(file.dir_fd, file.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return true;
        struct stat info{};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) >= search_file_size_limit)
            return true;
        size_t size = 0;
        if (!read_to_end(fd.get(), size)) return true;
        scan(std::string_view(buffer_.data(), size), file.rel);
        return hits_.size() < search_hit_limit;
    }

private:
    // The whole file into the buffer; false when it cannot be read or grew
    // past the size limit meanwhile.
    bool read_to_end(int fd, size_t& size) {
        for (;;) {
            auto n = read_some(fd, buffer_.data() + size, buffer_.size() - size);
            if (!n) return false;
            if (*n == 0) return true;
            size += *n;
            if (size >= search_file_size_limit) return false;
        }
    }

    // One hit per line that holds the query. A line ends at a line feed,
    // which goes with a carriage return right before it; an empty last line
    // does not count. UTF-8 is checked only once a hit is found: a file
    // without hits answers the same whether it is text or not.
    void scan(std::string_view text, std::string_view rel) {
        const size_t query_size = finder_.needle().size();
        size_t pos = 0, counted = 0, lines_before = 0;
        bool checked = false;
        std::string path;
        while (pos < text.size()) {
            size_t match = finder_.find(text, pos);
            if (match == std::string_view::npos) return;
            size_t line_start = match == pos ? pos : line_start_of(text, pos, match);
            size_t line_end = text.find('\n', match);
            bool has_feed = line_end != std::string_view::npos;
            if (!has_feed) line_end = text.size();
            size_t content_end = line_end;
            if (has_feed && content_end > line_start && text[content_end - 1] == '\r') --content_end;

            if (match + query_size <= content_end) {
                if (!checked) {
                    if (!is_valid_utf8(text)) return;
                    checked = true;
                    path = utf8_lossy(rel);
                }
                lines_before += static_cast<size_t>(std::count(text.data() + counted, text.data() + line_start, '\n'));
                counted = line_start;
                std::string_view line = trim_unicode_space(text.substr(line_start, content_end - line_start));
                std::string hit;
                hit.reserve(path.size() + line.size() + 16);
                hit.append(path).append(":").append(std::to_string(lines_before + 1)).append(": ").append(line);
                hits_.push_back(std::move(hit));
                if (hits_.size() >= search_hit_limit) return;
            }
            pos = line_end + 1;
        }
    }

    static size_t line_start_of(std::string_view text, size_t from, size_t match) {
        const void* feed = ::memrchr(text.data() + from, '\n', match - from);
        return feed ? static_cast<size_t>(static_cast<const char*>(feed) - text.data()) + 1 : from;
    }

    literal_finder finder_;
    std::vector<std::string>& hits_;
    std::vector<char> buffer_;
};

class find_visitor {
public:
    find_visitor(std::string_view lower_pattern, std::vector<std::string>& paths)
        : pattern_(lower_pattern), paths_(paths) {}

    bool may_list() const { return paths_.size() < find_path_limit; }

    bool file(const found_file& file) {
        if (unicode_lower(utf8_lossy(file.leaf())).find(pattern_) != std::string::npos)
            paths_.push_back(utf8_lossy(file.rel));
        return true;
    }

private:
    std::string_view pattern_;
    std::vector<std::string>& paths_;
};

}  // namespace

void search_walk(const fs::path& base, std::string_view query, std::vector<std::string>& hits) {
    search_visitor visitor(query, hits);
    tree_walk<search_visitor>(base, visitor).run();
}

void find_walk(const fs::path& base, std::string_view lower_pattern, std::vector<std::string>& paths) {
    find_visitor visitor(lower_pattern, paths);
    tree_walk<find_visitor>(base, visitor).run();
}

}  // namespace kva
