#pragma once
// The page's font stacks, cut to what this system draws with.
//
// The web engine walks a font-family list one family at a time and asks the
// system's font matcher for each, once per size and weight the page uses.
// A family the system lacks costs a full match every time before the next
// one is tried: with the page's stacks ("Inter", system-ui, ... sans-serif)
// on a system without their first families that was most of the first
// layout's time. The families the engine would pass over anyway are dropped
// here, once, before the page loads; what is drawn stays the same.
//
// The page opts in per stack by writing it as the fallback of a variable
// whose name ends in "-resolved":
//   font-family: var(--ui-font-resolved, "Inter", system-ui, sans-serif);
// `resolved_font_sheet` answers a style sheet that sets each such variable
// to its stack's cut form; when nothing can be dropped, the variable stays
// unset and the page's own stack applies.
#include <string>
#include <string_view>

namespace kva {

// `stack` from its first family the system draws with: a CSS generic family
// (serif, sans-serif, monospace, cursive, fantasy), a family it has, or one
// the font configuration binds strongly to a family it has (a metric-
// compatible substitute). A family the matcher cannot answer for is kept,
// and so is everything after it. Quotes and spelling stay as written; a
// stack with nothing to drop is answered unchanged.
//   drawn_font_stack("\"No Such\", system-ui, sans-serif") == "sans-serif"
//     (on a system without a font set up for system-ui)
std::string drawn_font_stack(std::string_view stack);

// ":root { --x-resolved: <cut stack>; ... }" for each `var(--x-resolved,
// <stack>)` in `css` whose stack loses at least one family; "" when none do.
std::string resolved_font_sheet(std::string_view css);

}  // namespace kva
