#include "models/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_error.hpp"

namespace kva {
namespace fs = std::filesystem;

namespace {

struct reader_closer {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct writer_closer {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string(fallback);
}

// A path inside the archive that stays inside the folder it is unpacked into.
bool is_contained(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
        if (path.substr(start, i - start) == "..") return false;
        start = i + 1;
    }
    return true;
}

// Moves one entry's path (and hard-link target) under `root`. Only files,
// folders and links are unpacked: never a device or a FIFO.
status place_under(archive_entry* entry, const fs::path& root) {
    const char* name = archive_entry_pathname(entry);
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return fail(std::string("unsupported entry in archive: ") + (name ? name : ""));
    if (!name || !is_contained(name)) return fail(std::string("unsafe path in archive: ") + (name ? name : ""));
    archive_entry_copy_pathname(entry, (root / name).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
        if (!is_contained(link)) return fail(std::string("unsafe link in archive: ") + link);
        archive_entry_copy_hardlink(entry, (root / link).c_str());
    }
    return {};
}

status copy_data(archive* in, archive* out) {
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        if (rc < ARCHIVE_OK) return fail(archive_text(in, "cannot read the archive"));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK)
            return fail(archive_text(out, "cannot write an unpacked file"));
    }
}

}  // namespace

status unpack_archive(const fs::path& archive_path, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    // A real path, so the link check below never trips over a link above it.
    fs::path root = fs::canonical(folder, ec);
    if (ec) return fail(os_error_text(ec));

    std::unique_ptr<archive, reader_closer> in(archive_read_new());
    std::unique_ptr<archive, writer_closer> out(archive_write_disk_new());
    if (!in || !out) return fail("cannot unpack: out of memory");
    archive_read_support_format_zip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_gzip(in.get());
    // Entries arrive with paths under `root` (absolute), so libarchive's own
    // absolute-path refusal cannot apply; `place_under` refuses those first.
    // Modes are taken within the umask (no set-id bits), owners never.
    archive_write_disk_set_options(out.get(),
                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_write_disk_set_standard_lookup(out.get());

    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(archive_text(in.get(), "cannot open the archive"));
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(archive_text(in.get(), "cannot read the archive"));
        KVA_CHECK(place_under(entry, root));
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(archive_text(out.get(), "cannot unpack an entry"));
        // A zip written as a stream announces no size: copy whatever a file has.
        if (archive_entry_filetype(entry) == AE_IFREG) KVA_CHECK(copy_data(in.get(), out.get()));
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return fail(archive_text(out.get(), "cannot finish an unpacked file"));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(archive_text(out.get(), "cannot finish unpacking"));
    return {};
}

}  // namespace kva
