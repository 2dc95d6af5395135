// Mailboxes and the plain-text message of a notification mail. Everything a caller supplies ends up either
// inside an encoded word or checked against the mailbox grammar, so no text can start a header of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kalvenor::smtp_notification {

struct Mailbox {
  std::string name;     // display name, may be empty
  std::string address;  // local@domain, ASCII only
};

// A bare address or `Name <address>`; the error is the parser's description of the first problem.
Result<Mailbox> parse_mailbox(std::string_view text);

// Splits at "," and ";" only, trims, drops empty pieces and parses each remaining piece in order.
Result<std::vector<Mailbox>> parse_recipients(std::string_view to);

// The whole message in wire form (CRLF line ends): Date, From, To, Subject, Message-ID and MIME headers, then
// the body as Base64 of its UTF-8 bytes.
Result<std::string> build_message(const Mailbox& from, const std::vector<Mailbox>& to, std::string_view subject,
                                  std::string_view body);

// One or more RFC 2047 "B" encoded words (UTF-8), folded so that no header line grows past 78 characters.
std::string encode_header_words(std::string_view text);

}  // namespace kalvenor::smtp_notification
