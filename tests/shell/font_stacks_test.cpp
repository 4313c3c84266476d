#include "shell/font_stacks.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

namespace kva {
namespace {

// A family this system has, found through the matcher itself (the first
// scalable font it lists), so the cases hold on any machine with a font.
std::string some_installed_family() {
    FcInit();
    FcPattern* pattern = FcPatternBuild(nullptr, FC_SCALABLE, FcTypeBool, FcTrue, nullptr);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    std::string family;
    FcChar8* name = nullptr;
    for (int i = 0; fonts && i < fonts->nfont && family.empty(); ++i)
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &name) == FcResultMatch)
            family = reinterpret_cast<const char*>(name);
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return family;
}

TEST(FontStacks, DropsOnlyTheFamiliesBeforeTheFirstOneDrawn) {
    const std::string have = some_installed_family();
    ASSERT_FALSE(have.empty()) << "the machine lists no scalable font";
    struct row {
        std::string stack, drawn;
    } rows[] = {
        // Missing families before a generic one go; quotes stay as written.
        {R"("Kva Absent One", 'Kva Absent Two', monospace)", "monospace"},
        // What follows the first drawn family stays, missing or not: the
        // engine still falls back to it for characters the first one lacks.
        {R"("Kva Absent One", sans-serif, "Kva Absent Two")", R"(sans-serif, "Kva Absent Two")"},
        {R"("Kva Absent One",  ")" + have + R"(" ,serif)", "\"" + have + "\", serif"},
        // Nothing to drop, or nothing drawn at all: the stack as written.
        {"sans-serif", "sans-serif"},
        {"\"" + have + "\", \"Kva Absent One\"", "\"" + have + "\", \"Kva Absent One\""},
        {R"("Kva Absent One", "Kva Absent Two")", R"("Kva Absent One", "Kva Absent Two")"},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(drawn_font_stack(r.stack), r.drawn) << r.stack;
}

TEST(FontStacks, SheetSetsEachResolvedVariableThatLosesAFamilyOnce) {
    const std::string css = R"(
        :root { --mono: var(--mono-resolved, "Kva Absent One", monospace); }
        body { font: 13px/1.5 var(--ui-font-resolved, "Kva Absent Two", sans-serif); }
        pre { font-family: var(--mono-resolved, "Kva Absent One", monospace); }
        .kept { font-family: var(--kept-resolved, serif, "Kva Absent One"); }
        .other { font-family: var(--not-a-stack, "Kva Absent One", serif); }
    )";
    EXPECT_EQ(resolved_font_sheet(css),
              ":root {\n"
              "  --mono-resolved: monospace;\n"
              "  --ui-font-resolved: sans-serif;\n"
              "}\n");
    EXPECT_EQ(resolved_font_sheet(".a { font-family: var(--kept-resolved, serif); }"), "");
}

}  // namespace
}  // namespace kva
