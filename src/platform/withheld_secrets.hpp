// Stored secrets the core put into a request, kept out of what the request's answer hands back to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/http_client.hpp"

namespace kalvenor::http {

// The stored secrets put into a request, exactly as they were sent, to be kept out of what its answer hands back.
// Built before the request is sent and its secrets wiped; holds its own copy, wiped when it goes.
class WithheldSecrets {
 public:
  explicit WithheldSecrets(const std::vector<crypto::SecretString>& put_in);
  ~WithheldSecrets();
  WithheldSecrets(const WithheldSecrets&) = delete;
  WithheldSecrets& operator=(const WithheldSecrets&) = delete;

  // Whether a secret put in is too short to be withheld: an error answer (which services write quoting the request)
  // is to go back as its status alone.
  bool status_alone() const { return too_short_; }
  // `text` with each stretch that writes a secret put in written as the marker instead; the text as it was wiped.
  void withhold(std::string& text) const;
  // The answer's body and header values withheld so; both emptied where a secret put in is too short to withhold.
  void withhold_answer(Response& answer) const;

 private:
  struct Finder;
  Finder* finder_ = nullptr;
  bool too_short_ = false;
};

}  // namespace kalvenor::http
