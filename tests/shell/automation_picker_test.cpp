#include "shell/automation_picker.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kva {
namespace {

// The picker's test answer exists only in a driven window: an ordinary run
// shows the dialog even when the variable happens to be set.
TEST(AutomationPicker, AnswersOnlyUnderAutomationWithAPathSet) {
    struct row {
        bool automation;
        const char* variable;  // nullptr: unset
        std::optional<std::string> answer;
    } rows[] = {
        {true, "/tmp/some folder", "/tmp/some folder"},
        {false, "/tmp/some folder", std::nullopt},
        {true, nullptr, std::nullopt},
        {true, "", std::nullopt},
        {false, nullptr, std::nullopt},
    };
    for (const auto& r : rows) {
        if (r.variable) ::setenv("KVA_AUTOMATION_PICK", r.variable, 1);
        else ::unsetenv("KVA_AUTOMATION_PICK");
        EXPECT_EQ(automation_picker_answer(r.automation), r.answer)
            << "automation " << r.automation << ", variable " << (r.variable ? r.variable : "(unset)");
    }
    ::unsetenv("KVA_AUTOMATION_PICK");
}

}  // namespace
}  // namespace kva
