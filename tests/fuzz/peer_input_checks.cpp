#include "fuzz/peer_input_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "snmp_collector/ber.hpp"
#include "snmp_collector/snmp_session.hpp"
#include "device_cli/terminal_text.hpp"
#include "telnet_session/telnet_protocol.hpp"

namespace kalvenor::fuzz {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      value = b0 & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      value = (value << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

namespace {

namespace ber = snmp_collector::ber;
using snmp_collector::Oid;
using snmp_collector::SnmpSession;

constexpr std::int32_t kReplyId = 0x1234;
constexpr std::string_view kCommunity = "public";
constexpr std::string_view kUser = "ops";
constexpr std::size_t kNestingBound = 16;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Splits an input into reads of 1 to 8 bytes, chosen from the input itself so that a failing input fails the
// same way in every driver.
std::vector<std::string_view> split_reads(std::string_view text) {
  std::uint64_t state = 1469598103934665603ull;
  for (char c : text) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::vector<std::string_view> reads;
  std::size_t at = 0;
  while (at < text.size()) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const std::size_t length = std::min<std::size_t>(1 + (state >> 61), text.size() - at);
    reads.push_back(text.substr(at, length));
    at += length;
  }
  return reads;
}

// ---- SNMP ----

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out;
  ber::append_tlv(out, tag, content);
  return out;
}

Bytes integer(std::int64_t value, std::uint8_t tag = ber::tag::kInteger) {
  Bytes out;
  ber::append_integer(out, value, tag);
  return out;
}

Bytes octets(std::string_view text, std::uint8_t tag = ber::tag::kOctetString) {
  Bytes out;
  ber::append_octets(out, text, tag);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes binding(const Oid& oid, const Bytes& value) {
  Bytes name;
  ber::append_oid(name, oid);
  return tlv(ber::tag::kSequence, concat({name, value}));
}

Bytes pdu(std::uint8_t type, std::int64_t error_status, std::vector<Bytes> bindings) {
  Bytes list;
  for (const auto& b : bindings) list.insert(list.end(), b.begin(), b.end());
  return tlv(type, concat({integer(kReplyId), integer(error_status), integer(error_status ? 1 : 0),
                           tlv(ber::tag::kSequence, list)}));
}

Bytes v2c_message(const Bytes& pdu_bytes) {
  return tlv(ber::tag::kSequence, concat({integer(1), octets(kCommunity), pdu_bytes}));
}

Bytes v3_message(std::uint8_t flags, std::string_view engine_id, const Bytes& pdu_bytes) {
  const Bytes header = tlv(ber::tag::kSequence,
                           concat({integer(kReplyId), integer(65507),
                                   octets(std::string_view(reinterpret_cast<const char*>(&flags), 1)), integer(3)}));
  const Bytes security = tlv(ber::tag::kSequence, concat({octets(engine_id), integer(7), integer(123456),
                                                          octets(flags & 0x01 ? kUser : std::string_view()),
                                                          octets(flags & 0x01 ? std::string_view("0123456789ab") : ""),
                                                          octets(flags & 0x02 ? std::string_view("saltsalt") : "")}));
  const Bytes scoped = tlv(ber::tag::kSequence, concat({octets(engine_id), octets(""), pdu_bytes}));
  Bytes security_octets;
  ber::append_octets(security_octets, security);
  return tlv(ber::tag::kSequence, concat({integer(3), header, security_octets, scoped}));
}

// One session of each kind the decoder distinguishes; nothing is ever sent on them.
std::vector<SnmpSession>& sessions() {
  static std::vector<SnmpSession>* all = [] {
    auto* out = new std::vector<SnmpSession>();
    if (auto v2c = SnmpSession::open_v2c("127.0.0.1", 9, std::string(kCommunity), std::chrono::seconds(1))) {
      out->push_back(std::move(*v2c));
    }
    for (auto level : {snmp_collector::SecurityLevel::NoAuthNoPriv, snmp_collector::SecurityLevel::AuthPriv}) {
      snmp_collector::UsmUser user;
      user.user_name = std::string(kUser);
      user.level = level;
      if (auto v3 = SnmpSession::open_v3("127.0.0.1", 9, std::move(user), std::chrono::seconds(1))) {
        out->push_back(std::move(*v3));
      }
    }
    return out;
  }();
  return *all;
}

bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Every element found at any depth lies inside the input, and what decodes encodes back consistently.
std::optional<std::string> check_elements(std::span<const std::uint8_t> data, std::span<const std::uint8_t> input,
                                          std::size_t depth) {
  ber::Reader reader(data, input);
  while (!reader.at_end()) {
    auto element = reader.next();
    if (!element) return std::nullopt;
    if (!within(element->content, input)) return "an element's content lies outside the input";
    if (element->offset != static_cast<std::size_t>(element->content.data() - input.data())) {
      return "an element's offset does not match its content";
    }
    if (element->tag == ber::tag::kObjectId) {
      if (auto oid = ber::decode_oid(element->content)) {
        if (oid->size() > element->content.size() + 1) return "an object identifier with more arcs than octets";
        if (ber::validate_oid(*oid)) {
          Bytes encoded;
          ber::append_oid(encoded, *oid);
          if (!std::equal(element->content.begin(), element->content.end(),
                          encoded.end() - static_cast<std::ptrdiff_t>(element->content.size()), encoded.end()) ||
              encoded.size() != element->content.size() + ber::header_size(element->content.size())) {
            return "an object identifier does not encode back to its octets";
          }
        }
      }
    } else if (element->tag == ber::tag::kInteger) {
      if (auto value = ber::decode_integer(element->content)) {
        Bytes encoded = integer(*value);
        const auto again = ber::decode_integer(std::span<const std::uint8_t>(encoded).subspan(2));
        if (encoded.size() - 2 > element->content.size() || !again || *again != *value) {
          return "an integer does not encode back to its value";
        }
      }
    } else if (auto value = ber::decode_unsigned(element->content); value && element->content.size() > 9) {
      return "an unsigned value longer than nine octets was accepted";
    }
    if ((element->tag & 0x20) && depth < kNestingBound) {
      if (auto fault = check_elements(element->content, input, depth + 1)) return fault;
    }
  }
  return std::nullopt;
}

bool same_reply(const snmp_collector::PduReply& a, const snmp_collector::PduReply& b) {
  if (a.error_status != b.error_status || a.error_index != b.error_index || a.bindings.size() != b.bindings.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.bindings.size(); ++i) {
    const auto& x = a.bindings[i];
    const auto& y = b.bindings[i];
    if (x.oid != y.oid || x.value.type != y.value.type || x.value.integer != y.value.integer ||
        x.value.number != y.value.number || x.value.bytes != y.value.bytes || x.value.oid != y.value.oid) {
      return false;
    }
  }
  return true;
}

// ---- Telnet ----

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

}  // namespace

std::optional<std::string> check_snmp_reply(std::span<const std::uint8_t> input) {
  if (auto fault = check_elements(input, input, 0)) return fault;
  for (auto& session : sessions()) {
    auto first = session.decode_reply(input, kReplyId);
    auto second = session.decode_reply(input, kReplyId);
    if (first.has_value() != second.has_value()) return "the same datagram decoded once and failed once";
    if (!first) {
      if (first.error().message.empty()) return "a refused datagram without a reason";
      continue;
    }
    if (!same_reply(first->reply, second->reply)) return "the same datagram decoded to two replies";
    if (first->pdu_type != ber::tag::kResponse && first->pdu_type != ber::tag::kReport) {
      return fmt::format("a reply of PDU type 0x{:02X} was accepted", first->pdu_type);
    }
    std::size_t value_bytes = 0;
    std::size_t arcs = 0;
    for (const auto& bound : first->reply.bindings) {
      if (bound.oid.size() < 2) return "a binding whose name has fewer than two arcs";
      value_bytes += bound.value.bytes.size();
      arcs += bound.oid.size() + bound.value.oid.size();
    }
    // A binding takes at least seven octets (sequence, name and value headers, one name octet).
    if (first->reply.bindings.size() * 7 > input.size()) return "more bindings than the datagram can hold";
    if (value_bytes > input.size()) return "more value octets than the datagram holds";
    if (arcs > input.size() + 2 * first->reply.bindings.size()) return "more arcs than the datagram holds";
  }
  return std::nullopt;
}

std::optional<std::string> check_telnet_chunk(std::span<const std::uint8_t> input) {
  const auto chunk = telnet_session::filter_telnet_bytes(input);
  if (chunk.replies.size() % 3 != 0) return "a refusal that is not three bytes";
  for (std::size_t i = 0; i < chunk.replies.size(); i += 3) {
    const auto command = static_cast<std::uint8_t>(chunk.replies[i + 1]);
    if (static_cast<std::uint8_t>(chunk.replies[i]) != IAC || (command != DONT && command != WONT)) {
      return "a reply that is not a refusal";
    }
  }
  if (chunk.data.size() + chunk.replies.size() > input.size()) return "more output than input";
  if (std::find(input.begin(), input.end(), IAC) == input.end()) {
    // Without a command only CR NUL changes: it is a bare carriage return.
    std::string expected(as_text(input));
    for (auto at = expected.find(std::string_view("\r\0", 2)); at != std::string::npos;
         at = expected.find(std::string_view("\r\0", 2), at + 1)) {
      expected.erase(at + 1, 1);
    }
    if (chunk.data != expected || !chunk.replies.empty()) return "bytes without a command were changed";
  }

  // The login rules over the decoded text, read by read.
  telnet_session::TelnetAuthState state;
  state.username = "operator";
  state.password = "pass-word";
  std::size_t answers = 0;
  device_cli::TerminalTextDecoder decoder;
  for (auto read : split_reads(chunk.data)) {
    const std::string text = decoder.feed(read);
    const bool over_before = state.login_over;
    if (auto answer = telnet_session::login_answer(state, text)) {
      if (over_before) return "a login answer after the device's prompt";
      if (++answers > 2) return "more than one user name and one password typed";
    }
    telnet_session::observe_login_progress(state, text);
    if (state.open_line.size() > 256) return fmt::format("the carried line grew to {} bytes", state.open_line.size());
  }
  return std::nullopt;
}

std::optional<std::string> check_terminal_bytes(std::span<const std::uint8_t> input) {
  const std::string_view bytes = as_text(input);
  // Every input byte yields at most one character of at most four bytes (or U+FFFD for a malformed one).
  const std::size_t bound = 4 * bytes.size() + 8;
  const std::string whole = device_cli::decode_terminal_bytes(bytes);
  if (!valid_utf8(whole)) return "the decoded buffer is not UTF-8";
  if (whole.size() > bound) return fmt::format("{} input bytes decoded to {}", bytes.size(), whole.size());

  device_cli::TerminalTextDecoder at_once;
  std::string at_once_text = at_once.feed(bytes);
  at_once_text += at_once.finish();
  device_cli::TerminalTextDecoder decoder;
  std::string streamed;
  const auto reads = split_reads(bytes);
  for (auto read : reads) {
    const std::string text = decoder.feed(read);
    if (!valid_utf8(text)) return "a read decoded to text that is not UTF-8";
    streamed += text;
  }
  const std::string rest = decoder.finish();
  if (!valid_utf8(rest)) return "the held-back tail decoded to text that is not UTF-8";
  streamed += rest;
  if (decoder.has_pending_bytes()) return "bytes left behind after finish";
  if (streamed.size() > bound + 4 * reads.size()) return "the stream decoded to more text than its bytes allow";
  // Characters cut between reads are carried, never broken: valid UTF-8 and UTF-16 after a byte-order mark
  // decode the same in any reads.
  if (valid_utf8(bytes) && streamed != bytes) return "valid UTF-8 changed when read in pieces";
  if ((bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) && streamed != at_once_text) {
    return "UTF-16 decoded differently when read in pieces";
  }

  // What the output cleaning does with the text.
  const std::string stripped = device_cli::strip_terminal_control_sequences(streamed);
  if (stripped.size() > streamed.size()) return "stripping control sequences added text";
  const std::string rendered = device_cli::render_terminal_line(streamed);
  if (rendered.size() > 4 * (streamed.size() + 1)) {
    return fmt::format("a line of {} bytes rendered to {}", streamed.size(), rendered.size());
  }
  return std::nullopt;
}

std::vector<Bytes> snmp_reply_seeds() {
  const Oid sys_descr = {1, 3, 6, 1, 2, 1, 1, 1, 0};
  const Oid if_descr_1 = {1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1};
  const Oid hc_in = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1};
  Bytes sys_object_id;
  ber::append_oid(sys_object_id, {1, 3, 6, 1, 4, 1, 8072, 3, 2, 10});
  const Bytes counter64_max = tlv(ber::tag::kCounter64, Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const Bytes get_response = pdu(ber::tag::kResponse, 0,
                                 {binding(sys_descr, octets("Linux lab-sw1 6.1.0 #1 SMP x86_64")),
                                  binding({1, 3, 6, 1, 2, 1, 1, 2, 0}, sys_object_id),
                                  binding({1, 3, 6, 1, 2, 1, 1, 3, 0}, integer(8640000, ber::tag::kTimeTicks)),
                                  binding({1, 3, 6, 1, 2, 1, 1, 5, 0}, octets("lab-sw1"))});
  const Bytes walk_row = pdu(ber::tag::kResponse, 0,
                             {binding(if_descr_1, octets("GigabitEthernet0/0/1")), binding(hc_in, counter64_max),
                              binding({1, 3, 6, 1, 2, 1, 2, 2, 1, 14, 1}, integer(42, ber::tag::kCounter32)),
                              binding({1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 1}, integer(1000000000, ber::tag::kGauge32)),
                              binding({1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 10, 0, 0, 1},
                                      octets(std::string_view("\x0A\x00\x00\x01", 4), ber::tag::kIpAddress)),
                              binding({1, 3, 6, 1, 4, 1, 2021, 10, 1, 6, 1},
                                      octets(std::string_view("\x9F\x78\x04\x3F\x80\x00\x00", 7), ber::tag::kOpaque))});
  const Bytes exceptions = pdu(
      ber::tag::kResponse, 0,
      {binding(sys_descr, tlv(ber::tag::kNoSuchObject, {})), binding(if_descr_1, tlv(ber::tag::kNoSuchInstance, {})),
       binding({1, 3, 6, 1, 2, 1, 99}, tlv(ber::tag::kEndOfMibView, {})),
       binding({1, 3, 6, 1, 2, 1, 1, 7, 0}, tlv(ber::tag::kNull, {}))});
  const Bytes error_status = pdu(ber::tag::kResponse, 2, {binding(sys_descr, tlv(ber::tag::kNull, {}))});
  const Bytes unknown_engine_report =
      pdu(ber::tag::kReport, 0, {binding({1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0}, integer(3, ber::tag::kCounter32))});
  const std::string engine_id("\x80\x00\x1F\x88\x80\x5C\xA1\x7E\x3B\x21\x4F\xD3\x64\x00\x00\x00\x00", 17);
  return {
      v2c_message(get_response),
      v2c_message(walk_row),
      v2c_message(exceptions),
      v2c_message(error_status),
      v3_message(0x00, "", unknown_engine_report),
      v3_message(0x00, engine_id, get_response),
      v3_message(0x00, engine_id, walk_row),
      v3_message(0x01, engine_id, exceptions),
      v3_message(0x03, engine_id, error_status),
  };
}

std::vector<Bytes> telnet_chunk_seeds() {
  const auto with_commands = [](std::initializer_list<std::uint8_t> commands, std::string_view text) {
    Bytes out(commands);
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  return {
      // What a device sends on connection: option offers and requests, then its banner and login prompt.
      with_commands({IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 24, IAC, DO, 31, IAC, DONT, 34},
                    "\r\nUser Access Verification\r\n\r\nUsername: "),
      with_commands({IAC, SB, 24, 1, IAC, SE, IAC, WONT, 5}, "Password: "),
      with_commands({}, "\r\n<HUAWEI>"),
      with_commands({IAC, IAC, 'a', IAC, 241, 'b', IAC, WILL}, "login: "),
      as_bytes("\x1B[1;32mlab-sw1#\x1B[0m show clock\r\n*10:21:04.123 UTC Mon Dec 14 2026\r\nlab-sw1#"),
      as_bytes("\xD3\xC3\xBB\xA7\xC3\xFB: "),  // "用户名: " in GB18030
  };
}

std::vector<Bytes> terminal_bytes_seeds() {
  return {
      as_bytes("Interface              IP-Address      OK? Method Status                Protocol\r\n"
               "GigabitEthernet0/0     10.0.0.1        YES manual up                    up      \r\n"),
      as_bytes("\xE6\x8E\xA5\xE5\x8F\xA3\xE7\x8A\xB6\xE6\x80\x81 up \xF0\x9F\x93\xA1\r\n"),  // UTF-8
      as_bytes("\xBD\xD3\xBF\xDA\xD7\xB4\xCC\xAC up \x81\x30\x81\x30\r\n"),  // GB18030, with a four-byte character
      as_bytes(std::string_view("\xFF\xFEs\x00h\x00o\x00w\x00 \x00=\xD8\x01\xDE\r\x00\n\x00", 20)),  // UTF-16LE
      as_bytes(std::string_view("\xFE\xFF\x00s\x00h\xD8=\xDE\x01\x00\r\x00\n", 14)),                 // UTF-16BE
      as_bytes("  ---- More ----\x1B[16D                \x1B[16D next line\x1B[K\b\bx\r\n"),
      as_bytes("\xEF\xBB\xBFlab-sw1# \x1B[2Cdisplay version\r\n"),
  };
}

}  // namespace kalvenor::fuzz
