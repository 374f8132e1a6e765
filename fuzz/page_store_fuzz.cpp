// Local-page requests: any path (with its query and fragment) gets a page with a type, never a
// crash; an HTML page always gets its policy.
#include "context/embedded_pages.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto pages = vexo::context::EmbeddedPages::compiled();
  const auto path = vexo::fuzz::text(data, size);
  (void)pages.lookup_page(path);
  (void)pages.page_hashes(path);
  auto served = pages.serve_local_page(path, "default-src 'self'");
  vexo::fuzz::check(served.has_value(), "every path gets a page");
  vexo::fuzz::check(!served->mime.empty(), "every page has a type");
  if (served->csp) {
    const auto html = vexo::context::insert_csp_meta(served->body, *served->csp);
    vexo::fuzz::check(html.find("http-equiv=\"Content-Security-Policy\"") != std::string::npos, "HTML carries its policy");
  }
  return 0;
}
