/*
 * Names a process by its boot, pid and start time read from /proc, and checks such names against
 * the running system. read_stat parses a process's stat line into its state, group and start
 * ticks. process_identity_of builds an identity from those with the boot id, which is read once
 * per run. still_runs rebuilds the identity for the same pid and compares all three parts, so a
 * pid reused by a later process no longer matches. kill_group_led_by sends its signal only after
 * the stat fields, the identity and the running executable all check out.
 */
#include "platform/process_identity.hpp"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace kva {
namespace {

// Read once and kept for the whole run; empty when the file cannot be read. Trailing newlines and
// blanks are trimmed so that the kept text compares equal to any later read of the same file.
std::string boot_id() {
    static const std::string id = [] {
        auto text = read_whole_file("/proc/sys/kernel/random/boot_id", 256);
        if (!text) return std::string();
        std::string line = *text;
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        return line;
    }();
    return id;
}

struct stat_fields {
    char state = '?';
    std::int64_t group = 0;
    std::uint64_t start_ticks = 0;
};

// The fields of /proc/<pid>/stat this file needs. The command name (the
// second field) may hold blanks and parentheses, so the fields are counted
// from the last ")".
std::optional<stat_fields> read_stat(pid_t pid) {
    auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;  // fields[0] is the third field, the state
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // Fields are counted from the third on, so field n of the stat line sits at index n - 3: the
    // group (field 5) at index 2 and the start time (field 22) at index 19.
    constexpr size_t group_at = 5 - 3, start_at = 22 - 3;
    // A line too short to reach the start time, or one with an empty state, gives no fields at all
    // rather than a partial record.
    if (fields.size() <= start_at || fields[0].empty()) return std::nullopt;
    stat_fields out;
    out.state = fields[0][0];
    // A number must fill its whole field: when from_chars stops early, as on "12x", the field
    // counts as a failure.
    auto number = [](std::string_view s, auto& value) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        return ec == std::errc() && end == s.data() + s.size();
    };
    if (!number(fields[group_at], out.group) || !number(fields[start_at], out.start_ticks)) return std::nullopt;
    return out;
}

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Whether the process `pid` runs one of `executables`: the same path, or
// the same file reached by another path (a link, another mount of it).
bool runs_one_of(pid_t pid, std::span<const std::filesystem::path> executables) {
    auto path = executable_of(pid);
    if (!path) return false;
    struct stat running {};
    // A stat through the exe link reaches the running file itself, so its device and inode can
    // match a candidate that a different path reaches.
    bool has_file = ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0;
    for (const auto& executable : executables) {
        if (executable.empty()) continue;
        if (executable == *path) return true;
        struct stat candidate {};
        if (has_file && ::stat(executable.c_str(), &candidate) == 0 && candidate.st_dev == running.st_dev &&
            candidate.st_ino == running.st_ino)
            return true;
    }
    return false;
}

}  // namespace

std::optional<process_identity> process_identity_of(pid_t pid) {
    auto stat = read_stat(pid);
    if (!stat || has_ended(stat->state)) return std::nullopt;
    return process_identity{boot_id(), pid, stat->start_ticks};
}

process_identity this_process_identity() {
    static const process_identity self = process_identity_of(::getpid()).value_or(process_identity{boot_id(), ::getpid(), 0});
    return self;
}

bool still_runs(const process_identity& who) {
    if (who.pid <= 0) return false;
    auto now = process_identity_of(static_cast<pid_t>(who.pid));
    return now && *now == who;
}

std::optional<std::filesystem::path> executable_of(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink writes no terminating zero, and a target that fills the whole buffer may have been
    // cut, so a full buffer counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    std::string_view path(target, static_cast<std::size_t>(n));
    // A file removed or replaced since the process started it.
    constexpr std::string_view removed = " (deleted)";
    if (path.ends_with(removed)) path.remove_suffix(removed.size());
    return std::filesystem::path(path);
}

bool kill_group_led_by(const process_identity& who, std::span<const std::filesystem::path> executables) {
    // Pids 0 and 1 are refused: kill with -pid would then be kill(0), which reaches this program's
    // own group, or kill(-1), which reaches every process it may signal.
    if (who.pid <= 1) return false;
    auto pid = static_cast<pid_t>(who.pid);
    auto stat = read_stat(pid);
    if (!stat || has_ended(stat->state) || stat->group != who.pid) return false;
    if (process_identity{boot_id(), who.pid, stat->start_ticks} != who) return false;
    if (!runs_one_of(pid, executables)) return false;
    return ::kill(-pid, SIGKILL) == 0;
}

}  // namespace kva
