// The three bundles are assembled into read-only data as they are, byte for
// byte: no conversion step, and the program needs neither the build tree nor
// the network when it writes a page.
#include "report/assets.h"

#define QUM_EMBED(symbol, path)                 \
  asm(".section .rodata\n"                      \
      ".balign 16\n"                            \
      ".global " #symbol "\n"                   \
      #symbol ":\n"                             \
      ".incbin \"" path "\"\n"                  \
      ".global " #symbol "_end\n"               \
      #symbol "_end:\n"                         \
      ".byte 0\n"                               \
      ".previous\n")

QUM_EMBED(qum_report_vega_js, QUM_VEGA_JS);
QUM_EMBED(qum_report_vega_lite_js, QUM_VEGA_LITE_JS);
QUM_EMBED(qum_report_vega_embed_js, QUM_VEGA_EMBED_JS);

extern "C" {
extern const char qum_report_vega_js[], qum_report_vega_js_end[];
extern const char qum_report_vega_lite_js[], qum_report_vega_lite_js_end[];
extern const char qum_report_vega_embed_js[], qum_report_vega_embed_js_end[];
}

namespace report {

std::string_view vega_js() {
  return {qum_report_vega_js, static_cast<size_t>(qum_report_vega_js_end - qum_report_vega_js)};
}
std::string_view vega_lite_js() {
  return {qum_report_vega_lite_js, static_cast<size_t>(qum_report_vega_lite_js_end - qum_report_vega_lite_js)};
}
std::string_view vega_embed_js() {
  return {qum_report_vega_embed_js, static_cast<size_t>(qum_report_vega_embed_js_end - qum_report_vega_embed_js)};
}

std::string_view library_versions() { return QUM_REPORT_LIBRARIES; }

}  // namespace report
