#pragma once
// The program's version, set once in the build (the project's version).
namespace kva {

inline constexpr const char* app_version = KVA_VERSION;
inline constexpr int app_version_major = KVA_VERSION_MAJOR;
inline constexpr int app_version_minor = KVA_VERSION_MINOR;
inline constexpr int app_version_patch = KVA_VERSION_PATCH;

}  // namespace kva
