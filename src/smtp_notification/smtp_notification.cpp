#include "smtp_notification/smtp_notification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "commercial/store_secrets.hpp"
#include "platform/error_kinds.hpp"
#include "platform/crypto.hpp"
#include "platform/curl_library.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/refused_addresses.hpp"
#include "smtp_notification/mail_message.hpp"

namespace kalvenor::smtp_notification {

void from_json(const json& j, SendSmtpNotificationRequest& r) {
  RecordReader read(j, "SendSmtpNotificationRequest", 9);
  r.host = read.text("host");
  r.port = read.record("port", [](const json& port) {
    if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535) {
      throw std::invalid_argument("port must be a whole number from 0 to 65535");
    }
    return port.get<std::uint16_t>();
  });
  r.username = read.text("username");
  r.password = read.text("password");
  r.from = read.text("from");
  r.to = read.text("to");
  r.subject = read.text("subject");
  r.body = read.text("body");
  r.useTls = read.boolean("useTls");
  read.finish();
}

namespace {

// The whole call, connection included, is bounded; a silent server cannot hold a pool thread longer.
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kTotalTimeoutMs = 60'000;

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

// Host names, IPv4 and IPv6 addresses only, so the host can never add a path, user or query to the URL.
std::optional<std::string> url_host(const std::string& host) {
  std::string_view bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.empty() || bare.size() > 253) return std::nullopt;
  const bool ipv6 = bare.find(':') != std::string_view::npos;
  for (char c : bare) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || (ipv6 && c == ':');
    if (!ok) return std::nullopt;
  }
  return ipv6 ? fmt::format("[{}]", bare) : std::string(bare);
}

struct UploadCursor {
  const std::string* data;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* cursor = static_cast<UploadCursor*>(user);
  const std::size_t n = std::min(size * count, cursor->data->size() - cursor->offset);
  std::memcpy(buffer, cursor->data->data() + cursor->offset, n);
  cursor->offset += n;
  return n;
}

// The server's last refusal line, kept from libcurl's trace of what it read (never what it sent, which holds the
// password): a refusal's text then gives the server's own words, which libcurl's text may lack ("Weird server
// reply" for a message refused after its data).
int keep_server_reply(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  constexpr std::size_t kLongest = 300;
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string_view text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (const auto last = text.rfind('\n'); last != std::string_view::npos) text.remove_prefix(last + 1);
  // Only a refusal (4xx or 5xx): the reply to the QUIT that follows it is no news.
  if (text.empty() || (text.front() != '4' && text.front() != '5')) return 0;
  auto& kept = *static_cast<std::string*>(user);
  kept.clear();
  for (char c : text.substr(0, kLongest)) kept += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  return 0;
}

struct DeliveryFailure {
  CURLcode code = CURLE_OK;
  Error error;
  long answered = 0;             // the server's last SMTP reply code; 0 when it answered nothing
  bool tls_established = false;  // a TLS handshake with the server was completed
};

// Why a sending failed, by what the person can do about it: the sign-in, a server that does not answer, one that
// cannot be reached; anything else by libcurl's code. `reason` is quoted as the cause.
Error delivery_error(CURLcode code, const Error& reason) {
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return error_with_cause(error_kind("smtp.loginRefused"), {}, "reason", reason);
    case CURLE_OPERATION_TIMEDOUT:
      return error_with_cause(error_kind("smtp.timedOut"), {}, "reason", reason);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return error_with_cause(error_kind("smtp.unreachable"), {}, "reason", reason);
    default:
      return error_with_cause(error_kind("smtp.sendFailed"), {}, "reason", reason);
  }
}

std::expected<void, DeliveryFailure> deliver(const SmtpTransport& transport, const Mailbox& from,
                                             const std::vector<Mailbox>& to, const std::string& message) {
  const auto init_failed = [](const Error& reason) {
    return std::unexpected(
        DeliveryFailure{CURLE_FAILED_INIT, error_with_cause(error_kind("smtp.initFailed"), {}, "reason", reason)});
  };
  std::string unavailable;
  const curl::Library* lib = curl::library(unavailable);
  if (!lib) {
    log::info("SMTP", "{}", unavailable);
    return init_failed(curl::unavailable());
  }
  // The transport's URL is "scheme://host:port" and nothing more: what a failure names.
  const std::string& where = transport.url;
  std::unique_ptr<CURL, curl::EasyDeleter> handle(lib->easy_init(), curl::EasyDeleter{lib});
  if (!handle) return init_failed(curl::failure(CURLE_FAILED_INIT, where));

  curl_slist* raw_rcpt = nullptr;
  for (const auto& box : to) {
    curl_slist* next = lib->slist_append(raw_rcpt, fmt::format("<{}>", box.address).c_str());
    if (!next) {
      lib->slist_free_all(raw_rcpt);
      return init_failed(curl::failure(CURLE_OUT_OF_MEMORY, where));
    }
    raw_rcpt = next;
  }
  std::unique_ptr<curl_slist, curl::ListDeleter> recipients(raw_rcpt, curl::ListDeleter{lib});

  UploadCursor cursor{&message};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string mail_from = fmt::format("<{}>", from.address);
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  std::string refused_address;
  std::string last_reply;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = lib->easy_setopt(handle.get(), option, value);
  };
  set(CURLOPT_URL, transport.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_DEBUGFUNCTION, &keep_server_reply);
  set(CURLOPT_DEBUGDATA, &last_reply);
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_USE_SSL, transport.security == SmtpSecurity::StartTls ? static_cast<long>(CURLUSESSL_ALL)
                                                                    : static_cast<long>(CURLUSESSL_NONE));
  if (transport.security != SmtpSecurity::Plain) {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Tests and managed machines name their own trust bundle; otherwise the system store applies.
    if (ca_file && *ca_file) set(CURLOPT_CAINFO, ca_file);
  }
  if (transport.credentials) {
    set(CURLOPT_USERNAME, transport.credentials->username.c_str());
    set(CURLOPT_PASSWORD, transport.credentials->password.c_str());
  }
  set(CURLOPT_MAIL_FROM, mail_from.c_str());
  set(CURLOPT_MAIL_RCPT, recipients.get());
  set(CURLOPT_READFUNCTION, read_upload);
  set(CURLOPT_READDATA, &cursor);
  set(CURLOPT_UPLOAD, 1L);
  if (rc != CURLE_OK) return init_failed(curl::failure(rc, where));
  http::guard_connections(*lib, handle.get(), refused_address);
  // The server's name is looked up within the connect time-out, in the bounded share of HTTP and mail.
  http::PinnedAddresses pinned(nullptr, curl::ListDeleter{lib});
  if (const auto target = http::url_host(*lib, transport.url)) {
    const auto started = std::chrono::steady_clock::now();
    auto found = http::look_up(*target, std::chrono::milliseconds(kConnectTimeoutMs));
    if (!found) {
      return std::unexpected(DeliveryFailure{
          CURLE_COULDNT_RESOLVE_HOST, error_with_cause(error_kind("smtp.unreachable"), {}, "reason", found.error())});
    }
    std::vector<std::pair<http::UrlHost, net::AddressList>> pins;
    pins.emplace_back(*target, std::move(*found));
    pinned = http::pin_addresses(*lib, handle.get(), pins);
    // The lookup spent part of both limits.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    lib->easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, std::max(kConnectTimeoutMs - spent.count(), 1L));
    lib->easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, std::max(kTotalTimeoutMs - spent.count(), 1L));
  }

  rc = lib->easy_perform(handle.get());
  if (rc != CURLE_OK) {
    long answered = 0;  // the last SMTP reply code; 0 before the greeting
    lib->easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answered);
    curl_off_t handshake = 0;  // when the TLS handshake completed; 0 when it never did
    lib->easy_getinfo(handle.get(), CURLINFO_APPCONNECT_TIME_T, &handshake);
    const auto delivery_failed = [&](Error error) {
      return std::unexpected(DeliveryFailure{rc, std::move(error), answered, handshake > 0});
    };
    if (!refused_address.empty()) {
      return delivery_failed(error_with_cause(error_kind("smtp.sendFailed"), {}, "reason",
                                              http::refused_address_failure(refused_address)));
    }
    log::info("SMTP", "sending failed: {}",
              error_buffer[0] ? std::string(error_buffer) : std::string(lib->easy_strerror(rc)));
    long os_errno = 0;
    lib->easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &os_errno);
    Error reason = curl::failure(rc, where, os_errno, curl::verdicts(*lib, handle.get()));
    // A refusal is said in the server's own words too.
    if (answered >= 400 && !last_reply.empty()) {
      reason = error_with_cause(error_kind("smtp.serverAnswered"), {{"reply", last_reply}}, "reason", reason);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && answered == 0 && transport.security != SmtpSecurity::ImplicitTls) {
      // Both sides waited for the other to speak first: what a server that speaks only implicit TLS does.
      return delivery_failed(error_with_cause(
          error_kind("smtp.noGreeting"), {{"seconds", std::to_string(kConnectTimeoutMs / 1000)}}, "reason", reason));
    }
    return delivery_failed(delivery_error(rc, reason));
  }
  return {};
}

// How a TLS handshake ends when the server speaks plain SMTP: its greeting is no TLS record, or it hangs up on a
// client that spoke first. A server that gave an SMTP reply took part in the session (it may already hold the
// message): that is no plain-text server refusing a handshake, and asking it again could send the mail twice. One
// that completed the handshake speaks TLS: a plain-text try would only wait for a greeting that never comes.
bool server_spoke_plain(const DeliveryFailure& failure) {
  const CURLcode code = failure.code;
  return failure.answered == 0 && !failure.tls_established &&
         (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
          code == CURLE_GOT_NOTHING);
}

}  // namespace

SmtpTransport apply_smtp_credentials(SmtpTransport transport, const std::string& username,
                                     const std::string& password) {
  auto user = trimmed(username);
  auto secret = trimmed(password);
  if (!user.empty() && !secret.empty()) {
    transport.credentials = SmtpCredentials{std::move(user), std::move(secret)};
  } else {
    transport.credentials.reset();
    crypto::secure_zero(secret);
  }
  return transport;
}

Result<std::string> send_smtp_notification(SendSmtpNotificationRequest request) {
  struct Wipe {
    SendSmtpNotificationRequest& r;
    ~Wipe() { crypto::secure_zero(r.password); }
  } wipe{request};
  // A password the page was shown only as the marker: the stored channel's, for that channel's server alone.
  if (auto filled = commercial::fill_mail_password(request.host, request.port, request.username, request.password);
      !filled) {
    return std::unexpected(filled.error());
  }

  const std::string host = trimmed(request.host);
  auto from = parse_mailbox(request.from);
  if (!from) return fail(error_with_cause(error_kind("smtp.badSender"), {}, "reason", from.error()));
  auto to = parse_recipients(request.to);
  if (!to) return std::unexpected(to.error());
  auto message = build_message(*from, *to, request.subject, request.body);
  if (!message) return std::unexpected(message.error());

  // 465 is implicit TLS and 25 and 587 STARTTLS by their registrations. On any other port the server may speak
  // either: implicit TLS is tried first, since a STARTTLS client and an implicit-TLS server would both wait for
  // the other to speak until the time-out; a plain-text server answers the handshake at once with its greeting,
  // and is then asked for STARTTLS.
  const bool registered_starttls = request.port == 25 || request.port == 587;
  SmtpTransport transport;
  transport.security = !request.useTls       ? SmtpSecurity::Plain
                       : registered_starttls ? SmtpSecurity::StartTls
                                             : SmtpSecurity::ImplicitTls;
  const auto url_name = url_host(host);
  if (!url_name) return fail(error_kind("smtp.badServerName"), {{"host", host}});
  const auto use = [&](SmtpSecurity security) {
    transport.security = security;
    transport.url =
        fmt::format("{}://{}:{}", security == SmtpSecurity::ImplicitTls ? "smtps" : "smtp", *url_name, request.port);
  };
  use(transport.security);

  transport = apply_smtp_credentials(std::move(transport), request.username, request.password);
  struct WipeCredentials {
    SmtpTransport& t;
    ~WipeCredentials() {
      if (t.credentials) crypto::secure_zero(t.credentials->password);
    }
  } wipe_credentials{transport};
  // A password never crosses an unencrypted connection: refuse before anything is sent.
  if (transport.security == SmtpSecurity::Plain && transport.credentials) {
    return fail(error_kind("smtp.passwordInClear"));
  }
  auto sent = deliver(transport, *from, *to, *message);
  if (!sent && request.useTls && request.port != 465 && !registered_starttls && server_spoke_plain(sent.error())) {
    use(SmtpSecurity::StartTls);
    auto retried = deliver(transport, *from, *to, *message);
    if (!retried) {
      // Which way the server speaks is not known: both failures are said, the implicit-TLS one first.
      return fail(error_with_causes(error_kind("smtp.tlsAndStartTlsFailed"), {},
                                    {{"first", sent.error().error}, {"second", retried.error().error}}));
    }
    sent = std::move(retried);
  }
  if (!sent) return fail(std::move(sent.error().error));
  return std::string("邮件发送成功");
}

}  // namespace kalvenor::smtp_notification
