// The update key built into the program, on its own so that the key is a
// property of the linked program: the library carries the configured key, and
// a program that links its own copy of this file (built with another key)
// uses that one instead.
#include "update/updater.hpp"

#ifndef KVA_UPDATE_PUBLIC_KEY
#define KVA_UPDATE_PUBLIC_KEY ""
#endif

namespace kva {

std::string_view update_public_key() { return KVA_UPDATE_PUBLIC_KEY; }

}  // namespace kva
