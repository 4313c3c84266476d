#include "workspace/path_guard.hpp"

namespace kva {
namespace fs = std::filesystem;

result<fs::path> project_root(std::string_view) { return fail("unknown project"); }
result<fs::path> resolve_in_project(std::string_view, std::string_view) { return fail("unknown project"); }
result<fs::path> locate_in_project(std::string_view, std::string_view) { return fail("unknown project"); }
bool path_is_inside(const fs::path&, const fs::path&) { return false; }

}  // namespace kva
