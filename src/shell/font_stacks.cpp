#include "shell/font_stacks.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <vector>

#include "core/text.hpp"

namespace kva {
namespace {

struct pattern_free {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using pattern_ptr = std::unique_ptr<FcPattern, pattern_free>;

// The families of a stack as written, split at the commas outside quotes.
std::vector<std::string_view> families_of(std::string_view stack) {
    std::vector<std::string_view> out;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= stack.size(); ++i) {
        char c = i < stack.size() ? stack[i] : ',';
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            out.push_back(trim_ascii(stack.substr(start, i - start)));
            start = i + 1;
        }
    }
    return out;
}

std::string unquoted(std::string_view family) {
    if (family.size() >= 2 && (family.front() == '"' || family.front() == '\'') && family.back() == family.front())
        family = family.substr(1, family.size() - 2);
    return std::string(family);
}

bool generic(std::string_view name) {
    return std::ranges::any_of(std::initializer_list<std::string_view>{"serif", "sans-serif", "monospace", "cursive", "fantasy"},
                               [&](std::string_view g) { return ascii_iequals(g, name); });
}

// A request for one family as the engine makes it, after the font
// configuration has run over it (adding substitutes and defaults).
pattern_ptr configured_request(const std::string& name) {
    pattern_ptr p(FcPatternCreate());
    FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcPatternAddBool(p.get(), FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
    FcDefaultSubstitute(p.get());
    return p;
}

// The families a pattern names; with `strong_only`, those bound strongly
// (the ones the matcher may answer in place of the first).
std::vector<std::string> families_in(const FcPattern* p, bool strong_only) {
    std::vector<std::string> out;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(p, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
        if (value.type != FcTypeString || (strong_only && binding == FcValueBindingWeak)) continue;
        out.emplace_back(reinterpret_cast<const char*>(value.u.s));
    }
    return out;
}

enum class verdict { drawn, absent, unsure };

// Whether the engine would draw with this family: the matcher's answer for
// it must be the family itself, the family the configuration puts first in
// its place, or one bound strongly to that. Anything in doubt is drawn.
verdict look_up(const std::string& name) {
    if (generic(name)) return verdict::drawn;
    pattern_ptr request = configured_request(name);
    std::vector<std::string> configured = families_in(request.get(), false);
    if (configured.empty()) return verdict::unsure;
    FcResult result;
    pattern_ptr match(FcFontMatch(nullptr, request.get(), &result));
    if (!match) return verdict::unsure;
    std::vector<std::string> accepted = families_in(configured_request(configured.front()).get(), true);
    accepted.push_back(name);
    accepted.push_back(configured.front());
    for (const std::string& matched : families_in(match.get(), false))
        if (std::ranges::any_of(accepted, [&](const std::string& a) { return ascii_iequals(a, matched); })) return verdict::drawn;
    return verdict::absent;
}

}  // namespace

std::string drawn_font_stack(std::string_view stack) {
    if (!FcInit()) return std::string(stack);
    std::vector<std::string_view> families = families_of(stack);
    std::size_t first = 0;
    while (first < families.size() && look_up(unquoted(families[first])) == verdict::absent) ++first;
    if (first == 0 || first == families.size()) return std::string(stack);
    std::string out;
    for (std::size_t i = first; i < families.size(); ++i) out += std::string(i > first ? ", " : "") + std::string(families[i]);
    return out;
}

std::string resolved_font_sheet(std::string_view css) {
    static const std::regex use(R"(var\(\s*(--[A-Za-z0-9_-]+-resolved)\s*,([^)]*)\))");
    std::set<std::string> seen;
    std::string rules;
    for (std::cregex_iterator it(css.data(), css.data() + css.size(), use), end; it != end; ++it) {
        std::string name = (*it)[1];
        if (!seen.insert(name).second) continue;
        std::string stack(trim_ascii(std::string_view((*it)[2].first, (*it)[2].second)));
        std::string cut = drawn_font_stack(stack);
        if (cut != stack) rules += "  " + name + ": " + cut + ";\n";
    }
    return rules.empty() ? "" : ":root {\n" + rules + "}\n";
}

}  // namespace kva
