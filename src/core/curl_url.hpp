// The one owner of a curl URL handle (curl's URL parser), for the code that parses addresses.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace core {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A new, empty handle (null when curl is out of memory).
inline CurlUrl make_curl_url() { return CurlUrl(curl_url()); }

}  // namespace core
