#include "workspace/tree_walker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "platform/fd_io.hpp"
#include "platform/folder_walk.hpp"
#include "platform/real_path.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/literal_search.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/tool_text.hpp"

namespace kva {
namespace fs = std::filesystem;

bool is_skipped_walk_name(std::string_view name) { return name.starts_with('.') || name == "target" || name == "node_modules"; }

namespace {

// Whether `path` holds ":", one or more digits, ":" and a blank.
bool holds_line_mark(std::string_view path) {
    for (size_t at = path.find(':'); at != std::string_view::npos; at = path.find(':', at + 1)) {
        size_t end = at + 1;
        while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
        if (end > at + 1 && path.substr(end).starts_with(": ")) return true;
    }
    return false;
}

}  // namespace

std::string hit_path(std::string_view path) {
    bool plain = !path.starts_with('"') && path.find_first_of("\n\r") == std::string_view::npos && !holds_line_mark(path);
    return plain ? std::string(path) : json(std::string(path)).dump();
}

namespace {

// Folders held open at once while walking down; deeper folders are passed
// over, which bounds the descriptors and memory a walk can take.
constexpr size_t max_walk_depth = 256;

// A folder held open by the walk, and by every file of it still waiting to
// be read after the walk has moved on.
using shared_folder = std::shared_ptr<const unique_fd>;

// A file (anything that is not a folder) met by the walk.
struct found_file {
    const shared_folder& dir;  // the folder that lists it
    const char* name;          // its name there (NUL-terminated)
    const char* real_path;     // for a link inside the workspace: where it leads; else nullptr
    std::string_view rel;      // "/"-separated path from the base, raw bytes
    bool regular;              // a regular file (after following a link)

    std::string_view leaf() const { return name; }
};

// One folder's entries, read in one go so that its descriptor is the only
// thing kept while the walk is below it.
struct folder_frame {
    shared_folder fd;
    folder_listing listing;
    size_t next = 0;
    size_t rel_len = 0;  // length of this folder's relative path
};

// The walk itself; a visitor decides what a file is worth:
//   bool may_list()          - false: this folder is not listed (limits)
//   bool file(found_file)    - false: the whole walk stops
template <class Visitor>
class tree_walk {
public:
    tree_walk(const fs::path& base, Visitor& visitor) : base_(base), visitor_(visitor), buffer_(32768) {}

    void run() {
        enter(open_folder(base_));
        while (!stack_.empty() && !stopped_) step();
    }

private:
    void step() {
        folder_frame& frame = stack_.back();
        if (frame.next == frame.listing.entries.size()) {
            stack_.pop_back();
            return;
        }
        auto [offset, kind] = frame.listing.entries[frame.next++];
        const char* name = frame.listing.names.data() + offset;
        std::string_view leaf(name);
        if (is_skipped_walk_name(leaf)) return;
        rel_.resize(frame.rel_len);
        if (!rel_.empty()) rel_ += '/';
        rel_ += leaf;
        const shared_folder& dir = frame.fd;
        int dir_fd = dir->get();

        if (kind == entry_kind::unknown) {
            auto looked = entry_kind_in(dir_fd, name);
            if (!looked) return;
            kind = *looked;
        }
        switch (kind) {
            case entry_kind::directory: enter(open_folder_in(dir_fd, name)); return;
            case entry_kind::file: offer({dir, name, nullptr, rel_, true}); return;
            case entry_kind::link: follow_link(dir, name); return;
            default: offer({dir, name, nullptr, rel_, false}); return;
        }
    }

    // A link is followed only when it leads inside the workspace folder. One
    // that leads out or nowhere is still a name in this folder: it counts as
    // a file that cannot be read (as list_dir shows it), and whoever asks for
    // it by that name meets the guard.
    void follow_link(const shared_folder& dir, const char* name) {
        auto real = real_path(base_.string() + "/" + rel_);
        if (!real || !path_is_inside(base_, *real)) {
            offer({dir, name, nullptr, rel_, false});
            return;
        }
        auto target = entry_through_links(*real);
        if (!target) return;
        if (target->kind == entry_kind::directory) {
            enter(open_folder(*real));
            return;
        }
        offer({dir, name, real->c_str(), rel_, target->kind == entry_kind::file});
    }

    void offer(const found_file& file) {
        if (!visitor_.file(file)) stopped_ = true;
    }

    // Lists a folder (rel_ holds its relative path) unless the visitor's
    // limits say no, it was walked already (a link back up, a second link to
    // it) or the walk is too deep.
    void enter(unique_fd fd) {
        if (!fd || !visitor_.may_list() || stack_.size() >= max_walk_depth) return;
        auto identity = identity_of(fd.get());
        if (!identity || !walked_.insert(*identity).second) return;
        folder_frame frame;
        frame.fd = std::make_shared<const unique_fd>(std::move(fd));
        frame.rel_len = rel_.size();
        if (!read_folder(frame.fd->get(), buffer_, frame.listing)) return;
        stack_.push_back(std::move(frame));
    }

    const fs::path& base_;
    Visitor& visitor_;
    std::vector<char> buffer_;
    std::vector<folder_frame> stack_;
    std::set<file_identity> walked_;
    std::string rel_;
    bool stopped_ = false;
};

// Reads one file and finds its hit lines; one per scanning thread, so the
// buffer is allocated once per search, not once per file.
class file_scanner {
public:
    // The buffer is left uninitialised: only the pages that files fill are
    // ever touched.
    explicit file_scanner(const literal_finder& finder) : finder_(finder), buffer_(new char[buffer_size]) {}

    // The hits of a regular file (opened through its folder, or by its inside
    // link's target), at most `limit` of them; none for a file that cannot be
    // read, is too large or is not UTF-8.
    void scan_file(int dir_fd, const char* name, const char* real_path, std::string_view rel, size_t limit,
                   std::vector<std::string>& hits) {
        unique_fd fd = real_path ? open_file_for_reading(real_path) : open_file_in(dir_fd, name);
        if (!fd) return;
        size_t size = 0;
        if (!read_to_end(fd.get(), size)) return;
        scan(std::string_view(buffer_.get(), size), rel, limit, hits);
    }

private:
    // The whole file into the buffer; false when it cannot be read or holds
    // the size limit or more. The walk offers only regular files, opened
    // without blocking, so most files need no stat: a short first read is
    // the end of a small file. A file that fills the first read is checked
    // before more of it is read, so a large file costs one read, not two
    // million bytes.
    bool read_to_end(int fd, size_t& size) {
        constexpr size_t first_read = 256 * 1024;
        auto n = read_some(fd, buffer_.get(), first_read);
        if (!n) return false;
        size = *n;
        if (size < first_read) return true;
        auto whole = regular_file_size(fd);
        if (!whole || *whole >= search_file_size_limit) return false;
        for (;;) {
            n = read_some(fd, buffer_.get() + size, buffer_size - size);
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
    void scan(std::string_view text, std::string_view rel, size_t limit, std::vector<std::string>& hits) {
        const size_t query_size = finder_.needle().size();
        size_t pos = 0, counted = 0, lines_before = 0, found = 0;
        bool checked = false;
        std::string path;
        while (pos < text.size() && found < limit) {
            size_t match = finder_.find(text, pos);
            if (match == std::string_view::npos) return;
            size_t line_start = match == pos ? pos : line_start_of(text, pos, match);
            const void* feed = std::memchr(text.data() + match, '\n', text.size() - match);
            size_t line_end = feed ? static_cast<size_t>(static_cast<const char*>(feed) - text.data()) : text.size();
            size_t content_end = line_end;
            if (feed && content_end > line_start && text[content_end - 1] == '\r') --content_end;

            if (match + query_size <= content_end) {
                if (!checked) {
                    if (!is_valid_utf8(text)) return;
                    checked = true;
                    path = hit_path(utf8_lossy(rel));
                }
                lines_before += static_cast<size_t>(std::count(text.data() + counted, text.data() + line_start, '\n'));
                counted = line_start;
                std::string_view line = trim_unicode_space(text.substr(line_start, content_end - line_start));
                std::string hit;
                hit.reserve(path.size() + line.size() + 16);
                hit.append(path).append(":").append(std::to_string(lines_before + 1)).append(": ").append(line);
                hits.push_back(std::move(hit));
                ++found;
            }
            pos = line_end + 1;
        }
    }

    static size_t line_start_of(std::string_view text, size_t from, size_t match) {
        const void* feed = ::memrchr(text.data() + from, '\n', match - from);
        return feed ? static_cast<size_t>(static_cast<const char*>(feed) - text.data()) + 1 : from;
    }

    static constexpr size_t buffer_size = search_file_size_limit + 1;
    const literal_finder& finder_;
    std::unique_ptr<char[]> buffer_;
};

// How many files may wait between the walk and the hit list: enough to keep
// every scanning thread busy while one slow file holds up the order.
constexpr size_t files_in_flight = 256;

// The scanning threads for one search: at most one per core, and at least
// two, so a file that takes long never holds up the ones after it.
size_t scanning_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16); }

// The walk hands files out in walk order; a small pool of threads reads and
// scans them meanwhile; their hits are taken back in walk order, so the
// answer is the one a walk scanning file after file would give, cut at the
// hit limit. Once the limit is reached the walk stops and the files still
// waiting are dropped unread.
//
// Handing out and taking back go through atomic counters; a thread sleeps
// (and costs a wake-up) only when it has nothing to do, and the walk, once
// it is files_in_flight ahead, waits until half of them are taken back, so
// wake-ups stay far fewer than files.
class search_visitor {
public:
    search_visitor(std::string_view query, std::vector<std::string>& hits)
        : finder_(query), hits_(hits), jobs_(files_in_flight) {}

    ~search_visitor() { stop_threads(); }

    bool may_list() const { return hits_.size() < search_hit_limit; }

    bool file(const found_file& file) {
        if (!file.regular) return true;
        if (threads_.empty() && !own_scanner_) start_threads();
        size_t seq = produced_.load();
        if (seq - emitted_ == files_in_flight) take_hits(seq - files_in_flight / 2);
        if (stopping_.load()) return false;
        // The slot is the walk's alone until `produced_` counts it.
        job& next = jobs_[seq % files_in_flight];
        next.dir = file.dir;
        next.name_offset = file.rel.size() - file.leaf().size();  // rel ends with the name
        next.rel.assign(file.rel);
        next.real.assign(file.real_path ? file.real_path : "");
        next.follows_link = file.real_path != nullptr;
        next.hits.clear();
        next.done.store(false);
        if (own_scanner_) {
            claimed_.store(seq + 1);
            scan(*own_scanner_, next);
        }
        produced_.store(seq + 1);
        if (idle_threads_.load() > 0 && !wake_pending_.load()) wake_one();
        return true;
    }

    // After the walk: the hits of the files still in flight, in order.
    void finish() { take_hits(produced_.load()); }

private:
    static constexpr size_t nobody = static_cast<size_t>(-1);

    struct job {
        shared_folder dir;
        size_t name_offset = 0;  // where the file's own name starts in rel
        std::string rel;
        std::string real;
        bool follows_link = false;
        std::vector<std::string> hits;
        std::atomic<bool> done = false;
    };

    // Takes the hits of every file before `upto` (in walk order), waiting for
    // each to be scanned, and of the done files after them, until the hit
    // limit is reached. Runs on the walk's thread, the only one that touches
    // `emitted_` and the hit list.
    void take_hits(size_t upto) {
        const size_t produced = produced_.load();
        // Once stopped, files after the limit may never be scanned: none is awaited.
        while (emitted_ < produced && !stopping_.load()) {
            job& oldest = jobs_[emitted_ % files_in_flight];
            if (!oldest.done.load()) {
                if (emitted_ >= upto) return;
                wait_until_done(emitted_);
            }
            for (std::string& hit : oldest.hits) {
                if (hits_.size() >= search_hit_limit) break;
                hits_.push_back(std::move(hit));
            }
            oldest.dir.reset();
            ++emitted_;
            if (hits_.size() >= search_hit_limit) {
                stop_scanning();  // the files still waiting are dropped unread
                return;
            }
        }
    }

    void wait_until_done(size_t seq) {
        job& j = jobs_[seq % files_in_flight];
        std::unique_lock lock(mutex_);
        if (claimed_.load() < produced_.load()) work_ready_.notify_all();  // nobody may sleep on work
        awaited_.store(seq);
        file_done_.wait(lock, [&] { return j.done.load(); });
        awaited_.store(nobody);
    }

    // A thread that cannot be started is done without; with none at all the
    // walk scans each file itself as it hands it out.
    void start_threads() {
        try {
            for (size_t i = scanning_threads(); i > 0; --i) threads_.emplace_back([this] { scan_files(); });
        } catch (const std::system_error&) {
        }
        if (threads_.empty()) own_scanner_.emplace(finder_);
    }

    void stop_scanning() {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
        work_ready_.notify_all();
    }

    void stop_threads() {
        stop_scanning();
        for (std::thread& t : threads_) t.join();
    }

    // The next file to scan, or nobody once the search stops. Sleeps while
    // the walk has nothing new.
    size_t claim() {
        for (;;) {
            size_t seq = claimed_.load();
            if (stopping_.load()) return nobody;
            if (seq < produced_.load()) {
                if (claimed_.compare_exchange_weak(seq, seq + 1)) return seq;
                continue;
            }
            std::unique_lock lock(mutex_);
            idle_threads_.fetch_add(1);
            while (!stopping_.load() && claimed_.load() >= produced_.load()) {
                work_ready_.wait(lock);
                wake_pending_.store(false);
            }
            idle_threads_.fetch_sub(1);
            // One wake-up is in flight at a time; a woken thread wakes the
            // next while there is more work than it can take.
            if (idle_threads_.load() > 0 && produced_.load() - claimed_.load() > 1) wake_one(lock);
        }
    }

    // Wakes one sleeping scanning thread (the mutex held, or taken here).
    void wake_one(std::unique_lock<std::mutex>&) {
        wake_pending_.store(true);
        work_ready_.notify_one();
    }
    void wake_one() {
        std::unique_lock lock(mutex_);
        if (idle_threads_.load() > 0 && !wake_pending_.load()) wake_one(lock);
    }

    static void scan(file_scanner& scanner, job& j) {
        scanner.scan_file(j.dir->get(), j.rel.c_str() + j.name_offset, j.follows_link ? j.real.c_str() : nullptr, j.rel,
                          search_hit_limit, j.hits);
        j.done.store(true);
    }

    void scan_files() {
        file_scanner scanner(finder_);
        for (size_t seq = claim(); seq != nobody; seq = claim()) {
            scan(scanner, jobs_[seq % files_in_flight]);
            if (awaited_.load() == seq) {
                std::lock_guard lock(mutex_);
                file_done_.notify_one();
            }
        }
    }

    const literal_finder finder_;
    std::vector<std::string>& hits_;
    std::vector<job> jobs_;  // a ring: file number n sits at n % files_in_flight
    std::vector<std::thread> threads_;
    std::optional<file_scanner> own_scanner_;  // when no thread could be started
    // Files handed out by the walk, and taken by a scanning thread; taken
    // back (walk's thread only).
    std::atomic<size_t> produced_ = 0, claimed_ = 0;
    size_t emitted_ = 0;
    std::atomic<bool> stopping_ = false;
    // Sleeping: scanning threads wait for work, the walk for one file.
    std::mutex mutex_;
    std::condition_variable work_ready_, file_done_;
    std::atomic<int> idle_threads_ = 0;
    std::atomic<bool> wake_pending_ = false;
    std::atomic<size_t> awaited_ = nobody;
};

class find_visitor {
public:
    find_visitor(std::string_view lower_pattern, std::vector<std::string>& paths) : pattern_(lower_pattern), paths_(paths) {}

    bool may_list() const { return paths_.size() < find_path_limit; }

    bool file(const found_file& file) {
        if (unicode_lower(utf8_lossy(file.leaf())).find(pattern_) != std::string::npos) paths_.push_back(utf8_lossy(file.rel));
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
    visitor.finish();
}

void find_walk(const fs::path& base, std::string_view lower_pattern, std::vector<std::string>& paths) {
    find_visitor visitor(lower_pattern, paths);
    tree_walk<find_visitor>(base, visitor).run();
}

}  // namespace kva
