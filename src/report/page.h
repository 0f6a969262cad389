// The HTML page: one self-contained file with the plotting libraries and
// every chart's Vega-Lite view, data inlined, so it opens offline.
#pragma once

#include <string>
#include <vector>

#include "report/analysis.h"
#include "report/outputs.h"
#include "report/fit.h"

namespace report {

struct Chart {
  std::string id;  // the element the chart is drawn into
  Json view;       // Vega-Lite, data inlined
};

// A page being put together: its body and the charts in it.
struct Page {
  std::string title;
  std::string body;
  std::vector<Chart> charts;
};

// Text for HTML: &, <, >, " escaped.
std::string html_text(const std::string& text);

// The header, profiles, score distributions, membership and convergence of
// one fit; `prefix` keeps chart ids apart when a page shows several fits.
void add_fit_sections(Page& page, const Fit& fit, const Analysis& analysis, const std::string& prefix);

// A chart's place in the body and its Vega-Lite view.
void add_chart(Page& page, const std::string& id, Json view);

// The whole file.
std::string page_html(const Page& page);

// A pure type's label on the charts: its canonical number and its number in
// the run's files.
std::string type_label(const Analysis& analysis, size_t t);

}  // namespace report
