#pragma once
// Where HTTP requests of this process really connect. Empty in the product; tests point the
// panel host at a local HTTPS server (and trust its CA) without changing any address.
#include <string>
#include <vector>

typedef void CURL;

namespace vexo {

struct HttpRoute {
  std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries "host:port:addr:port"
  std::string ca_file;                  // extra CA bundle (PEM); empty: the system's
};

void set_http_route(HttpRoute route);
HttpRoute http_route();
// Applies the route to a curl easy handle; a no-op when none is set.
void apply_http_route(CURL* handle);

}  // namespace vexo
