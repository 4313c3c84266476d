#pragma once
// A seam for end-to-end tests: under automation a file or folder picker can
// be answered without showing its dialog, which a driven window cannot click.
#include <optional>
#include <string>

namespace kva {

// The path named by KVA_AUTOMATION_PICK when `automation` is on and the
// variable is set and not empty; otherwise nothing, and the variable is not
// even read, so an ordinary run always shows the dialog.
std::optional<std::string> automation_picker_answer(bool automation);

}  // namespace kva
