// The stored secrets put in at the point of use for a page that was shown only their marker.
#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "commercial/store_secrets.hpp"
#include "platform/crypto.hpp"
#include "platform/error_kinds.hpp"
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
constexpr const ErrorKind& kNoStoredSecret = error_kind("storedSecretUnmatched");
// A body template past these is never filled (the page's templates are a few hundred bytes with a few secrets): what
// is compared per body stays small whatever a caller writes into a template or a body.
constexpr std::size_t kMaxFilledTemplateBytes = 64 * 1024;
constexpr std::size_t kMaxFilledMarkers = 256;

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

// Every marker in `text` replaced by `secret`.
void put_in(std::string& text, std::string_view secret) {
  const auto found = secret_members::markers_in(text);
  for (auto it = found.rbegin(); it != found.rend(); ++it) text.replace(it->at, it->length, secret);
}

// Whether a request to `target` goes to the origin of a model record's base URL. A base written without a scheme is
// read as http:// by the chat call and as https:// by the reranker (the embedding call: by whether the host is
// local), so it names the host and port either scheme reads it as.
bool base_covers(std::string_view base, const http::Origin& target) {
  const std::string url = trim_white_space(base);
  // A scheme stands before the first "/", "?" or "#": "host/v1?u=http://x" has none.
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string::npos && scheme_end < url.find_first_of("/?#")) return http::origin_of(url) == target;
  return http::origin_of("http://" + url) == target || http::origin_of("https://" + url) == target;
}

// The pieces of `text` between its markers.
std::vector<std::string_view> between_markers(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (auto at = text.find(kStoredSecretMarker); at != std::string_view::npos; at = text.find(kStoredSecretMarker)) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + kStoredSecretMarker.size());
  }
  pieces.push_back(text);
  return pieces;
}

// A placeholder's name as the page fills it: letters, digits and "_" (any non-ASCII byte taken as a letter's).
bool placeholder_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The literal pieces of `shown` between its "{{placeholder}}"s.
std::vector<std::string_view> between_placeholders(std::string_view shown) {
  std::vector<std::string_view> literals;
  std::size_t from = 0;
  for (auto open = shown.find("{{"); open != std::string_view::npos; open = shown.find("{{", open + 1)) {
    auto end = open + 2;
    while (end < shown.size() && placeholder_name_char(shown[end])) ++end;
    if (end == open + 2 || shown.substr(end, 2) != "}}") continue;
    literals.push_back(shown.substr(from, open - from));
    from = end + 2;
    open = end + 1;
  }
  literals.push_back(shown.substr(from));
  return literals;
}

// Where `needle` first stands in `text`, in time linear in both (a caller writes the body a template's text is looked
// for in, and a plain search can take their product).
std::size_t find_linear(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  // For each prefix of the needle, the length of its longest proper border.
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = border[k - 1];
    if (text[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - needle.size();
  }
  return std::string_view::npos;
}

// Whether `text` is what the page makes of `shown` (a piece of a shown template, free of markers): its literal
// text as it stands, each "{{placeholder}}" any text.
bool made_from(std::string_view shown, std::string_view text) {
  const auto literals = between_placeholders(shown);
  if (literals.size() == 1) return text == literals.front();
  const std::string_view first = literals.front();
  const std::string_view last = literals.back();
  if (text.size() < first.size() + last.size() || !text.starts_with(first) || !text.ends_with(last)) return false;
  // Between the two ends, each literal at the first place it fits: with "any text" between them that is enough.
  std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    const auto at = find_linear(middle, literals[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + literals[i].size());
  }
  return true;
}

// Where the markers of `body` stand, when `body` is what the page makes of the shown template `shown`: its literal
// text as it stands, each "{{placeholder}}" any text without a marker, and each marker exactly where `shown` has
// one. None otherwise: a marker moved, added or put into a placeholder's value takes no secret.
std::optional<std::vector<std::size_t>> markers_where_shown(std::string_view shown, std::string_view body) {
  const auto shown_pieces = between_markers(shown);
  const auto body_pieces = between_markers(body);
  if (shown_pieces.size() != body_pieces.size()) return std::nullopt;
  std::vector<std::size_t> at;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < shown_pieces.size(); ++i) {
    if (!made_from(shown_pieces[i], body_pieces[i])) return std::nullopt;
    offset += body_pieces[i].size();
    if (i + 1 < shown_pieces.size()) at.push_back(offset);
    offset += kStoredSecretMarker.size();
  }
  return at;
}

bool holds_placeholder(std::string_view text) { return between_placeholders(text).size() > 1; }

// Whether a "{{placeholder}}" of `shown` stands in the same field as one of its markers (the run of text around it up
// to white space, a quote or a separator of fields): the page's text there is the caller's, so the caller would
// choose what the secret is joined to ("{{host}}/secret" sends it wherever the caller names).
bool placeholder_beside_marker(std::string_view shown) {
  constexpr std::string_view kFieldEnds = " \t\r\n\"'&,;<>|";
  // Field by field, each looked at once.
  for (std::size_t start = 0; start <= shown.size();) {
    const auto end = std::min(shown.find_first_of(kFieldEnds, start), shown.size());
    const auto field = shown.substr(start, end - start);
    if (holds_marker(field) && holds_placeholder(field)) return true;
    start = end + 1;
  }
  return false;
}

std::size_t marker_count(std::string_view text) { return between_markers(text).size() - 1; }

// A string of a JSON text that holds a marker, and where it stands: its steps from the top in one text, each "." with
// a member's name (its length first, so no name reads as two steps) or "#" with an element's index (so a member named
// "0" is not the first element).
struct MarkedString {
  std::string path;
  std::string text;
};

// Reads a JSON text in the order it is written, keeping its strings that hold a marker. Refuses a marker in a
// member's name, nesting beyond the core's bound, and a marked string whose member names together are longer than a
// template that can be filled (no shown string stands there, and its path is never copied).
class MarkedStringReader final : public nlohmann::json_sax<json> {
 public:
  std::vector<MarkedString> found;

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t) override { return value_done(); }
  bool number_unsigned(number_unsigned_t) override { return value_done(); }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t& text) override {
    if (holds_marker(text)) {
      if (names_size_ > kMaxFilledTemplateBytes) return false;
      found.push_back({path(), text});
    }
    return value_done();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return enter(false); }
  bool key(string_t& name) override {
    if (holds_marker(name) || steps_.empty()) return false;
    names_size_ = names_size_ - steps_.back().name.size() + name.size();
    steps_.back().name = name;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(true); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Step {
    bool array = false;
    std::string name;
    std::size_t index = 0;
  };
  std::vector<Step> steps_;
  std::size_t names_size_ = 0;  // of the member names in `steps_`

  std::string path() const {
    std::string out;
    for (const auto& step : steps_) {
      out += step.array ? "#" + std::to_string(step.index) : "." + std::to_string(step.name.size()) + ":" + step.name;
    }
    return out;
  }
  bool value_done() {
    if (!steps_.empty() && steps_.back().array) ++steps_.back().index;
    return true;
  }
  bool enter(bool array) {
    if (steps_.size() >= kMaxJsonDepth) return false;
    steps_.push_back({array, {}, 0});
    return true;
  }
  bool leave() {
    if (steps_.empty()) return false;
    names_size_ -= steps_.back().name.size();
    steps_.pop_back();
    return value_done();
  }
};

// The strings of the JSON text `text` that hold a marker, in the order they are written; none when `text` is not
// JSON, nests too deep, names a member with a marker, or holds a marker that is not plainly written in one of them
// (escaped, say), so the markers of the text and of its strings are the same ones in the same order.
std::optional<std::vector<MarkedString>> marked_strings(std::string_view text) {
  MarkedStringReader reader;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::size_t in_strings = 0;
  for (const auto& string : reader.found) in_strings += marker_count(string.text);
  if (in_strings != marker_count(text)) return std::nullopt;
  return std::move(reader.found);
}

// `shown` with each "{{placeholder}}" that stands outside a JSON string as `null`, so a template whose placeholders
// stand for numbers or whole values reads as JSON; those inside strings stay as they are.
std::string bare_placeholders_as_null(std::string_view shown) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < shown.size()) {
        out += shown[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (shown.substr(i).starts_with("{{")) {
      auto end = i + 2;
      while (end < shown.size() && placeholder_name_char(shown[end])) ++end;
      if (end > i + 2 && shown.substr(end, 2) == "}}") {
        out += "null";
        i = end + 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// The marked strings of a JSON template as shown, by their place, with the index among the template's markers of
// each one's first marker. None when two stand at one place: which one a reader keeps is not known.
struct ShownStrings {
  struct Entry {
    const MarkedString* string;
    std::size_t first_marker;
  };
  std::unordered_map<std::string_view, Entry> by_path;
};

std::optional<ShownStrings> shown_strings(const std::vector<MarkedString>& strings) {
  ShownStrings shown;
  std::size_t first = 0;
  for (const auto& string : strings) {
    if (!shown.by_path.emplace(string.path, ShownStrings::Entry{&string, first}).second) return std::nullopt;
    first += marker_count(string.text);
  }
  return shown;
}

// For a JSON template: the index among the shown template's markers of each marker of a body (its marked strings
// `written`), in order. A marker
// takes a secret only inside a string at the same place (the same member names and element indexes) as in the
// shown template, and that string exactly as shown: no placeholder in it, its text around the marker unchanged. The
// rest of the body is free (other members' values, members added). None when a marker stands anywhere else.
std::optional<std::vector<std::size_t>> json_markers_where_shown(const ShownStrings& shown,
                                                                 const std::vector<MarkedString>& written) {
  std::vector<std::size_t> indexes;
  std::unordered_set<const MarkedString*> used;
  for (const auto& string : written) {
    const auto found = shown.by_path.find(string.path);
    if (found == shown.by_path.end()) return std::nullopt;
    const MarkedString& match = *found->second.string;
    if (match.text != string.text || holds_placeholder(match.text)) return std::nullopt;
    // The same place twice (a repeated member name): the reader of the body may take either.
    if (!used.insert(&match).second) return std::nullopt;
    for (std::size_t i = 0; i < marker_count(string.text); ++i) indexes.push_back(found->second.first_marker + i);
  }
  return indexes;
}

// Whether a Content-Type names JSON ("application/json", "application/<x>+json", with or without parameters).
bool json_media_type(std::string_view content_type) {
  const std::string type = ascii_lower(trim_white_space(content_type.substr(0, content_type.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// A body to fill: its text, how many markers it holds, and for a JSON Content-Type its marked strings, read once
// whatever number of templates it is compared with (none when it is not JSON).
struct SentBody {
  std::string_view text;
  std::size_t markers = 0;
  bool json = false;
  std::optional<std::vector<MarkedString>> strings;
};

// The secrets of the stored body template `stored` for the markers of `body`, one for each marker in the order they
// stand, when each marker stands where the template as it was shown has one. A JSON template sent as JSON is compared
// by structure (`json_markers_where_shown`); anything else by its literal text around the markers, with no
// placeholder in a marker's field (`placeholder_beside_marker`): a receiver that reads the body as a form or as text
// finds its fields by that text, not by JSON's. None otherwise (and for a template with more markers than can be
// filled): nothing is filled and nothing is sent.
std::optional<std::vector<std::string>> body_secrets(std::string_view stored, const SentBody& body) {
  if (stored.size() > kMaxFilledTemplateBytes) return std::nullopt;
  const std::string shown = secret_members::mask_text(stored);
  const std::size_t markers = marker_count(shown);
  if (markers > kMaxFilledMarkers || body.markers > markers) return std::nullopt;
  std::vector<std::size_t> indexes;
  std::optional<std::vector<MarkedString>> strings;
  if (body.json) strings = marked_strings(bare_placeholders_as_null(shown));
  if (strings) {
    const auto by_path = shown_strings(*strings);
    if (!by_path || !body.strings) return std::nullopt;
    auto found = json_markers_where_shown(*by_path, *body.strings);
    if (!found) return std::nullopt;
    indexes = std::move(*found);
  } else {
    // Compared as text, the body holds the template's markers exactly (counted before its text is walked).
    if (body.markers != markers || placeholder_beside_marker(shown) || !markers_where_shown(shown, body.text)) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < markers; ++i) indexes.push_back(i);
  }
  auto secrets = secret_members::text_secrets(stored);
  if (!secrets) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  if (secrets->size() == markers) {
    out.emplace();
    for (const auto index : indexes) out->push_back((*secrets)[index]);
  }
  for (auto& secret : *secrets) crypto::secure_zero(secret);
  return out;
}

// Each marker of `body` replaced by the secret for it, in order.
void put_in_order(std::string& body, const std::vector<std::string>& secrets) {
  std::vector<std::size_t> at;
  for (auto found = body.find(kStoredSecretMarker); found != std::string::npos;
       found = body.find(kStoredSecretMarker, found + kStoredSecretMarker.size())) {
    at.push_back(found);
  }
  for (std::size_t i = at.size(); i-- > 0;) body.replace(at[i], kStoredSecretMarker.size(), secrets[i]);
}

// The body templates a body sent over `channel` is made from: the channel's own, the default the page falls back to
// for a channel without one, then the webhook template of each scheduled backup task that notifies over it.
std::vector<std::string> body_templates_of(const json& settings, const json& channel) {
  const json& app = member(settings, "appSettings");
  std::vector<std::string> templates{text_of(member(channel, "bodyTemplate")),
                                     text_of(member(member(app, "notificationDefaults"), "webhookBodyTemplate"))};
  const std::string id = text_of(member(channel, "id"));
  const json scheduled = store_file("scheduled-backups.json");
  const json& tasks = member(member(scheduled, "scheduledBackups"), "tasks");
  if (id.empty() || !tasks.is_array()) return templates;
  for (const auto& task : tasks) {
    const json& notified = member(task, "notifyChannelIds");
    if (!notified.is_array() || std::find(notified.begin(), notified.end(), json(id)) == notified.end()) continue;
    const std::string own = text_of(member(member(task, "templateOverrides"), "webhookBodyTemplate"));
    if (!own.empty()) templates.push_back(own);
  }
  return templates;
}

// The one Content-Type of a request; none when it has none or more than one.
std::optional<std::string> content_type_of(const http::HeaderList& headers) {
  std::optional<std::string> found;
  for (const auto& [name, value] : headers) {
    if (!http::equals_ignore_case(trim_white_space(name), "Content-Type")) continue;
    if (found) return std::nullopt;
    found = trim_white_space(value);
  }
  return found;
}

// The Content-Type the page sends over a webhook channel (JSON when the channel names none, as the page reads it).
std::string channel_content_type(const json& channel) {
  const std::string stored = trim_white_space(text_of(member(channel, "contentType")));
  return stored.empty() ? "application/json" : stored;
}

// The webhook channel whose stored URL was shown as `url`: the URL becomes the stored one, each header holding
// the marker takes the value stored for the header of that name, and the markers of a body made from one of the
// channel's body templates as it was shown (`body_secrets`) take the secrets that template was shown without. A body
// is filled only when it goes with the channel's own Content-Type: where the markers may stand is judged as its
// receiver reads it.
Result<bool> fill_webhook(const json& settings, std::string& url, http::HeaderList& headers,
                          std::optional<std::string>& body) {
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
    if (body && holds_marker(*body)) {
      const std::string content_type = channel_content_type(channel);
      const auto sent_as = content_type_of(headers);
      if (!sent_as || !http::equals_ignore_case(*sent_as, content_type)) return fail(kNoStoredSecret);
      // More markers than any template may hold: refused before the body is read.
      SentBody sent{*body, marker_count(*body), json_media_type(content_type), std::nullopt};
      if (sent.markers > kMaxFilledMarkers) return fail(kNoStoredSecret);
      if (sent.json) sent.strings = marked_strings(sent.text);
      std::optional<std::vector<std::string>> secrets;
      std::unordered_set<std::string> tried;
      for (const auto& body_template : body_templates_of(settings, channel)) {
        if (!tried.insert(body_template).second) continue;
        if ((secrets = body_secrets(body_template, sent))) break;
      }
      if (!secrets) return fail(kNoStoredSecret);
      put_in_order(*body, *secrets);
      for (auto& secret : *secrets) crypto::secure_zero(secret);
    }
    return true;
  }
  return false;
}

// Whether `pointer` names the key of a model record ("/providers/<id>/apiKey", "/embedding/apiKey",
// "/reranker/apiKey").
bool model_key_pointer(const json::json_pointer& pointer) {
  if (pointer.empty() || pointer.back() != "apiKey") return false;
  const auto record = pointer.parent_pointer();
  if (record.empty()) return false;
  const auto area = record.parent_pointer();
  return area.empty() ? record.back() == "embedding" || record.back() == "reranker"
                      : area.parent_pointer().empty() && area.back() == "providers";
}

// Each marker in `text` that names a model record's key becomes that key, when the request goes to the origin of the
// record's base URL (scheme, host and port as the transfer reads them; any path there).
Result<void> put_in_model_keys(const json& models, const json& settings, const http::Origin& target,
                               std::string& text) {
  const auto found = secret_members::markers_in(text);
  // From the end, so the places of the markers before stay where they are.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!it->pointer) return fail(kNoStoredSecret);
    json::json_pointer pointer;
    try {
      pointer = json::json_pointer(*it->pointer);
    } catch (const json::exception&) {
      return fail(kNoStoredSecret);
    }
    if (!model_key_pointer(pointer) || !models.contains(pointer)) return fail(kNoStoredSecret);
    const json& record = models.at(pointer.parent_pointer());
    if (!base_covers(text_of(member(record, "baseUrl")), target)) return fail(kNoStoredSecret);
    auto key = plain_secret(models.at(pointer), passphrases_of(settings).model);
    if (!key) return std::unexpected(key.error());
    text.replace(it->at, it->length, *key);
    crypto::secure_zero(*key);
  }
  return {};
}

// The markers of model keys in the request, each the key of the record it names, sent only where that record's base
// URL points.
Result<void> fill_model_keys(const json& settings, std::string& url, http::HeaderList& headers) {
  const auto target = http::origin_of(url);
  if (!target) return fail(kNoStoredSecret);
  const json models = store_file("model-config.json");
  for (auto& [name, value] : headers) {
    if (auto filled = put_in_model_keys(models, settings, *target, value); !filled) return filled;
  }
  return put_in_model_keys(models, settings, *target, url);
}

bool any_marker(const std::string& url, const http::HeaderList& headers) {
  return holds_marker(url) ||
         std::any_of(headers.begin(), headers.end(), [](const auto& header) { return holds_marker(header.second); });
}

}  // namespace

Result<void> fill_request_secrets(http::Request& request) {
  if (!any_marker(request.url, request.headers) && !(request.body && holds_marker(*request.body))) return {};
  const json settings = store_file("app-settings.json");
  auto webhook = fill_webhook(settings, request.url, request.headers, request.body);
  if (!webhook) return std::unexpected(webhook.error());
  if (*webhook && !any_marker(request.url, request.headers)) return {};
  return fill_model_keys(settings, request.url, request.headers);
}

Result<void> fill_mail_password(std::string_view host, long port, std::string_view username, std::string& password) {
  if (!password.starts_with(kStoredSecretMarker)) return {};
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
