// The stored secrets put in at the point of use for a page that was shown only their marker.
#include <algorithm>
#include <optional>

#include "commercial/store_secrets.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "platform/secret_members.hpp"
#include "platform/text.hpp"

namespace kalvenor::commercial {

namespace {

using secret_members::holds_marker;
using secret_members::kStoredSecretMarker;

constexpr std::size_t kMaxStoreFileBytes = 16 * 1024 * 1024;
constexpr const char* kNoStoredSecret = "请求中的已保存密钥没有对应的已保存配置，未发送";

// A page store file's object; an empty object when it is missing or unreadable.
json store_file(std::string_view name) {
  auto dir = paths::data_dir();
  if (!dir) return json::object();
  const auto path = *dir / name;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) > kMaxStoreFileBytes || ec) return json::object();
  auto text = files::read_file(path);
  if (!text) return json::object();
  auto value = parse_json(*text);
  return value && value->is_object() ? std::move(*value) : json::object();
}

const json& member(const json& value, std::string_view name) {
  static const json absent;
  if (!value.is_object()) return absent;
  auto found = value.find(name);
  return found == value.end() ? absent : *found;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The plain text of a stored secret: opened when sealed, as stored when not (older files kept some in the clear).
Result<std::string> plain_secret(const json& stored, std::string_view passphrase) {
  const std::string text = text_of(stored);
  if (text.empty()) return fail(kNoStoredSecret);
  if (!is_store_secret(text)) return text;
  return open_store_secret(text, passphrase);
}

void put_in(std::string& text, std::string_view secret) { text = replace_all(text, kStoredSecretMarker, secret); }

struct Origin {
  std::string scheme;  // empty when the URL named none
  std::string host;
  std::string port;  // empty when the URL named none
  std::string path;

  std::string port_or_default() const {
    if (!port.empty()) return port;
    return scheme == "http" ? "80" : "443";
  }
  // Whether a request to `target` goes where this base URL points. A base URL without a scheme (as the page takes
  // local services) is either's, on its port or the scheme's own.
  bool covers(const Origin& target) const {
    if (host != target.host) return false;
    if (!scheme.empty()) return scheme == target.scheme && port_or_default() == target.port_or_default();
    return port.empty() ? target.port.empty() || target.port == target.port_or_default() : port == target.port;
  }
};

// Scheme, host, port and path of a URL.
std::optional<Origin> origin_of(std::string_view url) {
  const std::string trimmed = trim_white_space(url);
  std::string_view rest = trimmed;
  Origin origin;
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    origin.scheme = ascii_lower(rest.substr(0, scheme_end));
    rest.remove_prefix(scheme_end + 3);
  }
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto colon = authority.rfind(':');
  const bool bracketed = authority.starts_with('[');
  if (colon != std::string_view::npos && (!bracketed || authority.rfind(']') < colon)) {
    origin.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  origin.host = ascii_lower(authority);
  if (origin.host.empty()) return std::nullopt;
  const auto path = rest.substr(authority_end);
  origin.path = path.substr(0, path.find_first_of("?#"));
  while (origin.path.ends_with('/')) origin.path.pop_back();
  return origin;
}

// The webhook channel whose stored URL was shown as `url`: the URL becomes the stored one, and each header holding
// the marker takes the value stored for the header of that name.
Result<bool> fill_webhook(const json& settings, std::string& url, http::HeaderList& headers) {
  const std::string passphrase = passphrases_of(settings).store;
  const json& channels = member(member(settings, "appSettings"), "notificationChannels");
  if (!channels.is_array()) return false;
  for (const auto& channel : channels) {
    if (text_of(member(channel, "type")) != "webhook") continue;
    const std::string stored = trim_white_space(text_of(member(channel, "url")));
    if (stored.empty() || secret_members::mask_url(stored) != trim_white_space(url)) continue;
    url = stored;
    const json& stored_headers = member(channel, "headers");
    for (auto& [name, value] : headers) {
      if (!holds_marker(value) || !stored_headers.is_array()) continue;
      const auto found = std::find_if(stored_headers.begin(), stored_headers.end(), [&](const json& header) {
        return http::equals_ignore_case(trim_white_space(text_of(member(header, "key"))), trim_white_space(name));
      });
      if (found == stored_headers.end()) return fail(kNoStoredSecret);
      auto secret = plain_secret(member(*found, "value"), passphrase);
      if (!secret) return std::unexpected(secret.error());
      put_in(value, *secret);
      crypto::secure_zero(*secret);
    }
    return true;
  }
  return false;
}

// The key of the stored model record the request goes to: of the records on the URL's origin, the one whose base
// URL's path the URL's path extends furthest.
Result<void> fill_model_key(const json& settings, std::string& url, http::HeaderList& headers) {
  const auto target = origin_of(url);
  if (!target) return fail(kNoStoredSecret);
  const json models = store_file("model-config.json");
  std::vector<const json*> records;
  for (const auto& [id, record] : member(models, "providers").items()) records.push_back(&record);
  records.push_back(&member(models, "embedding"));
  records.push_back(&member(models, "reranker"));
  const json* chosen = nullptr;
  std::size_t chosen_length = 0;
  bool ambiguous = false;
  for (const json* record : records) {
    const auto base = origin_of(text_of(member(*record, "baseUrl")));
    if (!base || !base->covers(*target) || text_of(member(*record, "apiKey")).empty()) continue;
    const bool extends = target->path.starts_with(base->path) &&
                         (target->path.size() == base->path.size() || target->path[base->path.size()] == '/');
    const std::size_t length = extends ? base->path.size() + 1 : 0;
    if (chosen && length == chosen_length) {
      ambiguous = ambiguous || member(*chosen, "apiKey") != member(*record, "apiKey");
    } else if (!chosen || length > chosen_length) {
      chosen = record;
      chosen_length = length;
      ambiguous = false;
    }
  }
  // Two records on one origin with different keys and nothing to tell them apart: neither key is sent.
  if (!chosen || ambiguous) return fail(kNoStoredSecret);
  auto key = plain_secret(member(*chosen, "apiKey"), passphrases_of(settings).model);
  if (!key) return std::unexpected(key.error());
  put_in(url, *key);
  for (auto& [name, value] : headers) put_in(value, *key);
  crypto::secure_zero(*key);
  return {};
}

bool any_marker(const std::string& url, const http::HeaderList& headers) {
  return holds_marker(url) ||
         std::any_of(headers.begin(), headers.end(), [](const auto& header) { return holds_marker(header.second); });
}

}  // namespace

Result<void> fill_request_secrets(http::Request& request) {
  if (!any_marker(request.url, request.headers)) return {};
  const json settings = store_file("app-settings.json");
  auto webhook = fill_webhook(settings, request.url, request.headers);
  if (!webhook) return std::unexpected(webhook.error());
  if (*webhook && !any_marker(request.url, request.headers)) return {};
  return fill_model_key(settings, request.url, request.headers);
}

Result<void> fill_mail_password(std::string_view host, long port, std::string_view username, std::string& password) {
  if (password != kStoredSecretMarker) return {};
  const json settings = store_file("app-settings.json");
  const json& channels = member(member(settings, "appSettings"), "notificationChannels");
  if (channels.is_array()) {
    for (const auto& channel : channels) {
      if (text_of(member(channel, "type")) != "smtp") continue;
      const json& stored_port = member(channel, "port");
      if (!http::equals_ignore_case(trim_white_space(text_of(member(channel, "host"))), trim_white_space(host)) ||
          !stored_port.is_number_integer() || stored_port.get<long>() != port ||
          trim_white_space(text_of(member(channel, "username"))) != trim_white_space(username)) {
        continue;
      }
      auto secret = plain_secret(member(channel, "password"), passphrases_of(settings).store);
      if (!secret) return std::unexpected(secret.error());
      password = std::move(*secret);
      return {};
    }
  }
  return fail(kNoStoredSecret);
}

}  // namespace kalvenor::commercial
