// Stored secrets the core put into a request, kept out of what the request's answer hands back to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"

namespace kalvenor::http {

// What a request's stored secrets were once put in for the markers the caller wrote (`shown`, as the caller wrote
// the request; `filled`, the same request sent): the URL's and each header value's. Built before the request is sent
// and its secrets wiped; holds its own copy, wiped when it goes.
class WithheldSecrets {
 public:
  WithheldSecrets(const Request& shown, const Request& filled);
  // The same, from the URL and header values alone (the relay's request as the caller wrote it).
  WithheldSecrets(std::string_view shown_url, const std::vector<std::string_view>& shown_headers,
                  const Request& filled);
  ~WithheldSecrets();
  WithheldSecrets(const WithheldSecrets&) = delete;
  WithheldSecrets& operator=(const WithheldSecrets&) = delete;

  // Whether a secret put in is too short to be withheld: the answer is to go back as its status alone.
  bool status_alone() const { return too_short_; }
  // `text` with each stretch that writes a secret put in written as the marker instead; the text as it was wiped.
  void withhold(std::string& text) const;
  // The answer's body and header values withheld so; both emptied where a secret put in is too short to withhold.
  void withhold_answer(Response& answer) const;

 private:
  struct Finder;
  void build(std::vector<std::string_view> put_in);
  Finder* finder_ = nullptr;
  bool too_short_ = false;
};

}  // namespace kalvenor::http
