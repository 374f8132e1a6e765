#include "common/http_route.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vexo {
namespace {
std::mutex g_mutex;
HttpRoute g_route;
// curl keeps a pointer to the list for the life of the handle; lists live until exit.
std::vector<curl_slist*> g_lists;
}  // namespace

void set_http_route(HttpRoute route) {
  std::lock_guard lock(g_mutex);
  g_route = std::move(route);
}

HttpRoute http_route() {
  std::lock_guard lock(g_mutex);
  return g_route;
}

void apply_http_route(CURL* handle) {
  std::lock_guard lock(g_mutex);
  if (!g_route.connect_to.empty()) {
    curl_slist* list = nullptr;
    for (const auto& entry : g_route.connect_to) list = curl_slist_append(list, entry.c_str());
    g_lists.push_back(list);
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, list);
  }
  if (!g_route.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, g_route.ca_file.c_str());
}

}  // namespace vexo
