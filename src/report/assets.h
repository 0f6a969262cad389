// The plotting libraries the page inlines: vega, vega-lite and vega-embed at
// the versions pinned in src/report/package-lock.json, built into the program.
#pragma once

#include <string_view>

namespace report {

std::string_view vega_js();
std::string_view vega_lite_js();
std::string_view vega_embed_js();
// "vega 6.4.0, vega-lite 6.4.1, vega-embed 7.5.0"
std::string_view library_versions();

}  // namespace report
