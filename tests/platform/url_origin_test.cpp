// Where a request goes, read as the transfer reads its URL: the place a stored secret is judged by, so a URL that
// reads as one place to a check and as another to the transfer cannot exist.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace kalvenor::http {
namespace {

TEST(UrlOrigin, IsReadAsTheTransferReadsTheUrl) {
  struct Row {
    std::string url;
    std::optional<Origin> origin;
  };
  const std::vector<Row> rows = {
      {"https://model.example/v1", Origin{"https", "model.example", 443}},
      {"http://model.example/v1", Origin{"http", "model.example", 80}},
      {"HTTPS://Model.EXAMPLE/v1", Origin{"https", "model.example", 443}},
      {"https://model.example:8443/v1?x=1#y", Origin{"https", "model.example", 8443}},
      {"https://model.example:0443/v1", Origin{"https", "model.example", 443}},
      {"https://model.example:/v1", Origin{"https", "model.example", 443}},
      {"https://[::1]:9/v1", Origin{"https", "[::1]", 9}},
      // User info is not the host, whatever it holds.
      {"https://model.example@192.0.2.10/v1", Origin{"https", "192.0.2.10", 443}},
      {"https://model.example:443@192.0.2.10:9/v1", Origin{"https", "192.0.2.10", 9}},
      {"http://192.0.2.10:9\\@model.example/v1", Origin{"http", "model.example", 80}},
      {"https://model.example%2f@192.0.2.10/", Origin{"https", "192.0.2.10", 443}},
      // The host ends where the path, query or fragment begins.
      {"http://192.0.2.10:9#@model.example/", Origin{"http", "192.0.2.10", 9}},
      {"http://192.0.2.10:9?@model.example/", Origin{"http", "192.0.2.10", 9}},
      // What the transfer refuses has no place.
      {" https://model.example/v1", std::nullopt},
      {"model.example/v1", std::nullopt},
      {"ftp://model.example/v1", std::nullopt},
      {"https://a@b@model.example/", std::nullopt},
      {"https://model.example\t.other/", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(origin_of(row.url), row.origin) << row.url;
  }
}

}  // namespace
}  // namespace kalvenor::http
