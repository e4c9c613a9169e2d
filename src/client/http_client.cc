// TEMPORARY: replaced by the libcurl implementation.
#include "client/http_client.h"
namespace quenvar {
struct HttpClient::Shared {};
void InitHttp() {}
HttpClient::HttpClient(std::chrono::milliseconds timeout, int max_redirects)
    : timeout_(timeout), max_redirects_(max_redirects) {}
HttpClient::~HttpClient() = default;
Result<HttpResponse> HttpClient::Do(const HttpRequest&) const { return Status::Error("TODO http"); }
}  // namespace quenvar
