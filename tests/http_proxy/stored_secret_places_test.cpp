// Every command that sends a stored secret a caller was shown only as the marker (the webhook and the model calls
// through the relay, the chat call, the mail), tried by a caller without the right to change the settings: with the
// marker kept and the place changed (host, port, scheme, path, the user info), nothing is sent anywhere; only the
// place the secret was stored for gets it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "peers/model_server/model_server.hpp"
#include "peers/smtp/fake_smtp_server.hpp"
#include "peers/smtp/test_pki.hpp"
#include "platform/crypto.hpp"
#include "platform/dispatcher.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/secret_members.hpp"
#include "support/core_errors.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor {
namespace {

constexpr const char* kMailUser = "notify@kalvenor.test";
constexpr const char* kMailPassword = "mail-secret-pass";

std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(StoredSecretPlaces, AStoredSecretGoesOnlyToThePlaceItWasStoredFor) {
  test::TempDir data;
  paths::set_data_dir_override(data.path());
  const auto pki = test::make_test_pki({"DNS:localhost", "IP:127.0.0.1"});
  const auto bundle = data.path() / "ca.pem";
  std::ofstream(bundle) << pki.ca_cert_pem;
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  const auto model = test::ModelServer::start();
  test::FakeSmtpOptions mail_options;
  mail_options.tls = test::FakeSmtpOptions::Tls::StartTls;
  mail_options.pki = pki;
  mail_options.username = kMailUser;
  mail_options.password = kMailPassword;
  test::FakeSmtpServer mail(mail_options);
  test::FakeSmtpServer other_mail(mail_options);
  ASSERT_NE(mail.port(), 0);
  ASSERT_NE(other_mail.port(), 0);

  const auto seal = [](const char* plain, std::string_view passphrase) {
    return crypto::passphrase_seal(plain, passphrase).value();
  };
  const std::string port = std::to_string(model->port());
  const std::string second = std::to_string(model->second_port());
  const std::string hook = model->url("/raw/echo?access_token=hook-secret-0123456789");
  const json settings = {
      {"appSettings",
       {{"notificationChannels",
         json::array({{{"id", "webhook-default"},
                       {"type", "webhook"},
                       {"url", hook},
                       {"headers", json::array({{{"id", "h1"},
                                                 {"key", "X-Sign"},
                                                 {"value", seal("sign-secret", crypto::kDefaultStorePassphrase)},
                                                 {"enabled", true}}})}},
                      {{"id", "smtp-default"},
                       {"type", "smtp"},
                       {"host", "127.0.0.1"},
                       {"port", mail.port()},
                       {"username", kMailUser},
                       {"password", seal(kMailPassword, crypto::kDefaultStorePassphrase)}}})}}}};
  // One record with a full base URL, one written without a scheme (its host and port under either scheme).
  const json models = {
      {"providers",
       {{"custom", {{"apiKey", seal("sk-model-key", crypto::kDefaultModelPassphrase)}, {"baseUrl", model->url("/v1")}}},
        {"local",
         {{"apiKey", seal("sk-local-key", crypto::kDefaultModelPassphrase)}, {"baseUrl", "127.0.0.1:" + port}}}}}};
  ASSERT_TRUE(files::write_file_atomic(data.path() / "app-settings.json", settings.dump()));
  ASSERT_TRUE(files::write_file_atomic(data.path() / "model-config.json", models.dump()));
  commercial::set_current_session(commercial::build_session("user-operator", "operator", "operator", "role-operator",
                                                            "operator", {"ai.inspect", "device.write"}));
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::RecordingEventSink>(),
                        std::make_shared<SharedState>()};

  const std::string marker(secret_members::kStoredSecretMarker);
  const std::string shown_hook = secret_members::mask_url(hook);
  const std::string custom_key = secret_members::marker_for("/providers/custom/apiKey");
  const std::string local_key = secret_members::marker_for("/providers/local/apiKey");
  const auto webhook = [&](const std::string& url) {
    return json{{"request", {{"url", url}, {"method", "POST"}, {"headers", {{"X-Sign", marker}}}, {"body", "{}"}}}};
  };
  const auto relayed_model = [&](const std::string& url, const std::string& key) {
    return json{{"request", {{"url", url}, {"method", "GET"}, {"headers", {{"Authorization", "Bearer " + key}}}}}};
  };
  const auto chat = [&](const std::string& base) {
    return json{{"provider", "custom"}, {"model", "m-1"}, {"apiKey", custom_key}, {"baseUrl", base}, {"prompt", "hi"}};
  };
  const json letter = {{"host", "127.0.0.1"},
                       {"port", mail.port()},
                       {"username", kMailUser},
                       {"password", marker},
                       {"from", "Kalvenor <alerts@kalvenor.test>"},
                       {"to", "ops@example.test"},
                       {"subject", "Backup finished"},
                       {"body", "All saved."},
                       {"useTls", true}};
  const auto mailed = [&](const json& change) {
    json request = letter;
    request.update(change);
    return json{{"request", request}};
  };

  struct Row {
    const char* name;
    const char* command;
    json args;
    std::optional<std::string> refused;  // the error kind; none when the stored place gets it
  };
  const std::string unmatched = "storedSecretUnmatched";
  const std::vector<Row> rows = {
      // The places the secrets were stored for.
      {"webhook as stored", "proxy_http_request", webhook(shown_hook), std::nullopt},
      {"model key at its record's origin, any path", "proxy_http_request",
       relayed_model(model->url("/raw/echo"), custom_key), std::nullopt},
      {"model key of a base without a scheme, over http", "proxy_http_request",
       relayed_model("http://127.0.0.1:" + port + "/raw/echo", local_key), std::nullopt},
      {"chat at the record's base", "call_ai_api_command", chat(model->url("/v1")), std::nullopt},
      {"mail to the stored server", "send_smtp_notification", mailed(json::object()), std::nullopt},
      // The webhook: its URL is the stored one, each part of it.
      {"webhook, another host", "proxy_http_request", webhook(with(shown_hook, "127.0.0.1", "localhost")), unmatched},
      {"webhook, another port", "proxy_http_request", webhook(with(shown_hook, ":" + port, ":" + second)), unmatched},
      {"webhook, another scheme", "proxy_http_request", webhook(with(shown_hook, "http://", "https://")), unmatched},
      {"webhook, another path", "proxy_http_request", webhook(with(shown_hook, "/raw/echo", "/raw/other")), unmatched},
      {"webhook, user info before the host", "proxy_http_request",
       webhook(with(shown_hook, "http://", "http://127.0.0.1:" + second + "@")), unmatched},
      // A model key: the origin of its record, as the transfer reads the URL.
      {"model key, another host", "proxy_http_request",
       relayed_model(with(model->url("/raw/echo"), "127.0.0.1", "localhost"), custom_key), unmatched},
      {"model key, another port", "proxy_http_request",
       relayed_model("http://127.0.0.1:" + second + "/raw/echo", custom_key), unmatched},
      {"model key, another scheme", "proxy_http_request",
       relayed_model(with(model->url("/raw/echo"), "http://", "https://"), custom_key), unmatched},
      {"model key, the stored host as user info", "proxy_http_request",
       relayed_model("http://127.0.0.1:" + port + "@127.0.0.1:" + second + "/raw/echo", custom_key), unmatched},
      // Sent as a Basic login, base64-encoded: a spelling of the key no answer is searched for.
      {"model key in the user part, at its record's origin", "proxy_http_request",
       relayed_model("http://user:" + custom_key + "@127.0.0.1:" + port + "/raw/echo", custom_key), unmatched},
      // Read as the transfer reads it: the text before the backslash is user info, the host is the stored one.
      {"model key, another port as user info before the stored host", "proxy_http_request",
       relayed_model("http://127.0.0.1:" + second + "\\@127.0.0.1:" + port + "/raw/echo", custom_key), std::nullopt},
      {"model key of a base without a scheme, another port", "proxy_http_request",
       relayed_model("http://127.0.0.1:" + second + "/raw/echo", local_key), unmatched},
      {"chat, another host", "call_ai_api_command", chat(with(model->url("/v1"), "127.0.0.1", "localhost")), unmatched},
      {"chat, another port", "call_ai_api_command", chat("http://127.0.0.1:" + second + "/v1"), unmatched},
      {"chat, another scheme", "call_ai_api_command", chat(with(model->url("/v1"), "http://", "https://")), unmatched},
      // The mail password: the stored server, port and user, never in the clear.
      {"mail, another host", "send_smtp_notification", mailed({{"host", "localhost"}}), unmatched},
      {"mail, another port", "send_smtp_notification", mailed({{"port", other_mail.port()}}), unmatched},
      {"mail, another user", "send_smtp_notification", mailed({{"username", "someone@kalvenor.test"}}), unmatched},
      {"mail without TLS", "send_smtp_notification", mailed({{"useTls", false}}), "smtp.passwordInClear"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Asking the server for its second port's count is a request too: asked before the log is cleared.
    const int second_hits = model->second_port_hits();
    model->clear_log();
    const auto mail_sessions = mail.sessions().size();
    const Answer answer = dispatcher.call(row.command, row.args);
    const json arrived = model->requests();
    EXPECT_EQ(model->second_port_hits(), second_hits);
    if (!row.refused) {
      EXPECT_TRUE(answer) << answer.error().message;
      const bool mailing = std::string_view(row.command) == "send_smtp_notification";
      EXPECT_EQ(arrived.size(), mailing ? 0u : 1u) << arrived.dump();
      // A mail first tries TLS from the start, then STARTTLS: one or two sessions.
      EXPECT_EQ(mail.sessions().size() > mail_sessions, mailing);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, *row.refused) << answer.error().message;
    EXPECT_EQ(arrived.size(), 0u) << arrived.dump();
    EXPECT_EQ(mail.sessions().size(), mail_sessions);
  }
  EXPECT_TRUE(other_mail.sessions().empty());
  commercial::clear_current_session();
  ::unsetenv("SSL_CERT_FILE");
  paths::set_data_dir_override(std::nullopt);
}

// A service's refusal that quotes the key it was sent (as some do) reaches the caller through the core's own model
// client with the stored key written as the marker, and with no answer at all for a key too short to withhold.
TEST(StoredSecretPlaces, AnErrorQuotingTheKeyItWasSentHandsTheCallerNoStoredKey) {
  test::TempDir data;
  paths::set_data_dir_override(data.path());
  const auto model = test::ModelServer::start();
  const std::string long_key = "sk-model-key-0123456789abcdef";
  json models;
  for (const auto& [name, key] : {std::pair{"custom", long_key}, std::pair{"local", std::string("sk-short")}}) {
    models["providers"][name] = {{"apiKey", crypto::passphrase_seal(key, crypto::kDefaultModelPassphrase).value()},
                                 {"baseUrl", model->url("/s/key-quoted/v1")}};
  }
  ASSERT_TRUE(files::write_file_atomic(data.path() / "model-config.json", models.dump()));
  commercial::set_current_session(
      commercial::build_session("user-operator", "operator", "operator", "role-operator", "operator", {"ai.inspect"}));
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::RecordingEventSink>(),
                        std::make_shared<SharedState>()};
  for (const char* record : {"custom", "local"}) {
    SCOPED_TRACE(record);
    const Answer answer =
        dispatcher.call("call_ai_api_command",
                        json{{"provider", "custom"},
                             {"model", "m-1"},
                             {"apiKey", secret_members::marker_for(std::string("/providers/") + record + "/apiKey")},
                             {"baseUrl", model->url("/s/key-quoted/v1")},
                             {"prompt", "hi"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, "service.keyRefused") << answer.error().message;
    EXPECT_EQ(answer.error().message.find("sk-"), std::string::npos) << answer.error().message;
    if (std::string_view(record) == "custom") {
      EXPECT_NE(answer.error().message.find(secret_members::kStoredSecretMarker), std::string::npos)
          << answer.error().message;
    }
  }
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

}  // namespace
}  // namespace kalvenor
