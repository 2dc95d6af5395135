// The table of stored secrets: the secret parts of URLs, and a mask written back keeping the stored secret.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "platform/secret_members.hpp"

namespace kalvenor::secret_members {
namespace {

const std::string M(kStoredSecretMarker);

TEST(SecretMembers, UrlsKeepWhereTheyGoAndLoseTheirSecrets) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://hook.example/send", "https://hook.example/send"},
      {"https://oapi.example/robot/send?access_token=abc", "https://oapi.example/robot/send?access_token=" + M},
      {"https://q.example/cgi-bin/webhook/send?key=k1&debug=1",
       "https://q.example/cgi-bin/webhook/send?key=" + M + "&debug=1"},
      {"https://h.example/x?Secret=s&timestamp=1700000000&sign=abc%2B",
       "https://h.example/x?Secret=" + M + "&timestamp=1700000000&sign=" + M},
      {"https://user:pa55@h.example:8443/p?x=1", "https://" + M + "@h.example:8443/p?x=1"},
      {"https://hooks.example/services/T000/B000/XXXXXXXX1234567890abcdef",
       "https://hooks.example/services/T000/B000/" + M},
      {"https://open.example/open-apis/bot/v2/hook/0f3c6a52-9d1e-4c7a-8a55-2b1e6d9f7c31",
       "https://open.example/open-apis/bot/v2/hook/" + M},
      // A bot token as a path step, its number and key joined by a colon.
      {"https://api.example/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage?chat_id=-1001234567890",
       "https://api.example/" + M + "/sendMessage?chat_id=-1001234567890"},
      {"https://h.example/a#access_token=t0k3n", "https://h.example/a#access_token=" + M},
      // Tokens of letters only, as about one in seventy random tokens of 24 letters and digits is.
      {"https://hooks.example/services/TQWERTYUI/BASDFGHJK/xDymtdApstWCFofvtovYIdaQ",
       "https://hooks.example/services/TQWERTYUI/BASDFGHJK/" + M},
      {"https://oapi.example/robot/send?access_token=agzppfttnornfasupmgyoyslnertftss",
       "https://oapi.example/robot/send?access_token=" + M},
      {"https://open.example/open-apis/bot/v2/hook/ALMYyVpvIDbeQOzjgpOWPfVTtRKgUGga",
       "https://open.example/open-apis/bot/v2/hook/" + M},
      {"https://t.example/webhookb2/0f3c6a52-9d1e-4c7a-8a55-2b1e6d9f7c31@72f988bf-86f1-41af-91ab-2d7cd011db47/"
       "IncomingWebhook/agzppfttnornfasupmgyoyslnertftss/5a7e1c3d-2b4f-4e6a-9c8d-1f0e2d3c4b5a",
       "https://t.example/webhookb2/" + M + "/IncomingWebhook/" + M + "/" + M},
      {"https://api.example/bot987654321:biIhMNbMjfHHyyyUhSjcJdFeUocTYQNYtCW/sendMessage",
       "https://api.example/" + M + "/sendMessage"},
      {"https://h.example/send?key=WbZfcVnXyDSYoiCOUHvOfMaThzTKgTvcgANissnw&hook=LfGfZduRuhgYBQhe",
       "https://h.example/send?key=" + M + "&hook=" + M},
      // Ordinary steps, names and values of letters stay readable, however long.
      {"https://gen.example/v1beta/models/gemini-pro:generateContent?alt=sse",
       "https://gen.example/v1beta/models/gemini-pro:generateContent?alt=sse"},
      {"https://chat.example/api/chat.postMessage?channel=incoming-webhooks&team=networkOperationsCenter",
       "https://chat.example/api/chat.postMessage?channel=incoming-webhooks&team=networkOperationsCenter"},
      {"https://ark.cn-beijing.example/api/v3/notifications-center/shenzhen-jiaotong/setChatAdministratorCustomTitle",
       "https://ark.cn-beijing.example/api/v3/notifications-center/shenzhen-jiaotong/setChatAdministratorCustomTitle"},
      {"https://h.example/a?token=", "https://h.example/a?token="},
      {"hook.example/send?token=t", "hook.example/send?token=" + M},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.shown) << c.url;
}

// Free text (a webhook's body template) keeps its words, placeholders and layout and loses what looks like a secret:
// the value of a member or parameter named as one (whole, quoted or bare), the secret parts of URLs in it, and tokens.
// The secrets come back in order from the text and what it was shown as.
TEST(SecretMembers, FreeTextLosesItsSecretLookingPartsAndGetsThemBackInOrder) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {R"({"msgtype": "text", "text": {"content": "{{title}}: {{message}}"}})",
       R"({"msgtype": "text", "text": {"content": "{{title}}: {{message}}"}})"},
      {R"({"token": "abc", "text": "{{message}}"})", R"({"token": ")" + M + R"(", "text": "{{message}}"})"},
      {R"({"api_key":"k-1","Password" : "p w","secret": ""})",
       R"({"api_key":")" + M + R"(","Password" : ")" + M + R"(","secret": ""})"},
      {"Authorization: Bearer abc.def\nContent: {{message}}", "Authorization: " + M + "\nContent: {{message}}"},
      {"user=ops&password=pa55&text={{message}}", "user=ops&password=" + M + "&text={{message}}"},
      {R"({"link": "https://h.example/x?key=k1&x=1", "to": "https://user:pw@h.example/p"})",
       R"({"link": "https://h.example/x?key=)" + M + R"(&x=1", "to": "https://)" + M + R"(@h.example/p"})"},
      {R"({"text": "sent by xoxb-2048-4096-AbCdEfGhIjKlMnOp"})", R"({"text": "sent by )" + M + R"("})"},
      {R"({"sign": "{{timestamp}}", "value": "\"quoted\""})", R"({"sign": "{{timestamp}}", "value": "\"quoted\""})"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_text(c.text), c.shown);
    const auto secrets = text_secrets(c.text);
    ASSERT_TRUE(secrets);
    std::string back = c.shown;
    for (const auto& secret : *secrets) back.replace(back.find(M), M.size(), secret);
    EXPECT_EQ(back, c.text);
  }
}

// A token of letters only is masked about as surely as one with digits, whichever cases it draws from; the names
// of API calls, services and teams written with letters only are not.
TEST(SecretMembers, RandomLettersAreTokensWrittenNamesAreNot) {
  std::mt19937 draw(76);
  const auto shown_of = [&](std::string_view alphabet, std::size_t length) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::size_t shown = 0;
    for (int i = 0; i < 2000; ++i) {
      std::string token;
      for (std::size_t j = 0; j < length; ++j) token += alphabet[pick(draw)];
      if (mask_url("https://h.example/hook/" + token) != "https://h.example/hook/" + M) ++shown;
    }
    return shown;
  };
  const std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string both = std::string(upper) + std::string(lower);
  struct Case {
    std::string_view alphabet;
    std::size_t length;
    std::size_t at_most_shown;  // of 2,000
  };
  for (const Case& c :
       {Case{both, 16, 40}, Case{both, 24, 6}, Case{both, 32, 3}, Case{lower, 16, 60}, Case{upper, 16, 60},
        Case{lower, 24, 8}, Case{upper, 24, 8}, Case{lower, 32, 3}, Case{upper, 32, 3}}) {
    EXPECT_LE(shown_of(c.alphabet, c.length), c.at_most_shown) << c.alphabet << " " << c.length;
  }

  for (const std::string name : {"answerCallbackQuery",
                                 "setChatAdministratorCustomTitle",
                                 "editMessageReplyMarkup",
                                 "getChatMemberCount",
                                 "conversations.history",
                                 "chat.postMessage",
                                 "files.completeUploadExternal",
                                 "incoming-webhooks",
                                 "gemini-pro:streamGenerateContent",
                                 "batchEmbedContents",
                                 "notifications-center",
                                 "compatible-mode-endpoint",
                                 "zhongguancun-beijing",
                                 "alice.zhang@example.com",
                                 "microsoft.graph.sendMail",
                                 "sendInteractiveCard",
                                 "getTenantAccessToken",
                                 "network-operations-center",
                                 "messageCardPlayground",
                                 "topology-snapshots",
                                 "openapi-webhooks",
                                 "bitbucket-webhooks",
                                 "pagerduty-webhooks",
                                 "prometheus-alertmanager",
                                 "kubernetes-clusters"}) {
    const std::string url = "https://h.example/" + name + "?name=" + name;
    EXPECT_EQ(mask_url(url), url);
  }
}

TEST(SecretMembers, EachMemberIsMaskedForWhoLacksTheRightsOfItsArea) {
  const json settings = {{"theme", "dark"},
                         {"notificationChannels",
                          json::array({{{"id", "smtp-default"}, {"password", "U2FsdGVkX1p"}, {"host", "mail"}},
                                       {{"id", "webhook-default"},
                                        {"url", "https://h.example/?token=t"},
                                        {"bodyTemplate", R"({"token": "b0dy", "text": "{{message}}"})"},
                                        {"headers", json::array({{{"id", "h1"}, {"key", "A"}, {"value", "U2FsdGVkX1h"}},
                                                                 {{"id", "h2"}, {"key", "B"}, {"value", ""}}})}}})}};
  const auto none = [](std::string_view) { return false; };
  const auto manage = [](std::string_view permission) { return permission == "settings.manage"; };
  const json masked_settings = masked("app-settings.json", "appSettings", settings, none);
  EXPECT_EQ(masked_settings["notificationChannels"][0]["password"],
            marker_for("/appSettings/notificationChannels/0/password"));
  EXPECT_EQ(masked_settings["notificationChannels"][0]["host"], "mail");
  EXPECT_EQ(masked_settings["notificationChannels"][1]["url"], "https://h.example/?token=" + M);
  EXPECT_EQ(masked_settings["notificationChannels"][1]["headers"][0]["value"],
            marker_for("/appSettings/notificationChannels/1/headers/0/value"));
  EXPECT_EQ(masked_settings["notificationChannels"][1]["headers"][1]["value"], "");  // none set stays none set
  EXPECT_EQ(masked_settings["notificationChannels"][1]["bodyTemplate"],
            R"({"token": ")" + M + R"(", "text": "{{message}}"})");
  EXPECT_EQ(masked("app-settings.json", "appSettings", settings, manage), settings);
  EXPECT_EQ(masked("app-settings.json", "obfuscationPassphrase", "p", none), json());
  EXPECT_EQ(withheld_right("app-settings.json", "modelKeyPassphrase", none), "settings.manage");
  EXPECT_EQ(withheld_right("app-settings.json", "modelKeyPassphrase", manage), std::nullopt);
  EXPECT_EQ(missing_right("model-config.json", none), "settings.manage");
  EXPECT_EQ(missing_right("topology.json", none), std::nullopt);

  // A source's address carries its secrets too where it holds credentials or a token.
  const json sources = {{"netbox", {{"url", "https://ops:pa55@netbox.example/api/"}, {"token", "t0k"}}},
                        {"phpipam", {{"url", "https://ipam.example/api/?token=4bc"}, {"password", "pw"}}}};
  const auto sync = [](std::string_view permission) { return permission == "ipam.sync"; };
  const json masked_sources = masked("ipam_sources.json", "", sources, none);
  EXPECT_EQ(masked_sources["netbox"]["url"], "https://" + M + "@netbox.example/api/");
  EXPECT_EQ(masked_sources["phpipam"]["url"], "https://ipam.example/api/?token=" + M);
  EXPECT_EQ(with_stored_secrets("ipam_sources.json", "", masked_sources, sources)["netbox"]["url"],
            sources["netbox"]["url"]);
  EXPECT_EQ(masked("ipam_sources.json", "", sources, sync), sources);
  const json data_source = {{"netbox", {{"url", "https://ops:pa55@netbox.example"}, {"token", "t0k"}}}};
  EXPECT_EQ(masked("devices.json", "dataSourceConfig", data_source, none),
            (json{{"netbox", {{"url", "https://" + M + "@netbox.example"}}}}));

  // Written back as shown, with the headers reordered and one added: each stored secret stays with its own record.
  json written = masked_settings;
  auto& headers = written["notificationChannels"][1]["headers"];
  std::swap(headers[0], headers[1]);
  headers.push_back({{"id", "h3"}, {"key", "C"}, {"value", M}});
  written["notificationChannels"][0]["host"] = "mail2";
  const json kept = with_stored_secrets("app-settings.json", "appSettings", written, settings);
  EXPECT_EQ(kept["notificationChannels"][0]["password"], "U2FsdGVkX1p");
  EXPECT_EQ(kept["notificationChannels"][0]["host"], "mail2");
  EXPECT_EQ(kept["notificationChannels"][1]["url"], "https://h.example/?token=t");
  EXPECT_EQ(kept["notificationChannels"][1]["bodyTemplate"], settings["notificationChannels"][1]["bodyTemplate"]);
  EXPECT_EQ(kept["notificationChannels"][1]["headers"][1]["value"], "U2FsdGVkX1h");
  // A mask with no stored secret behind it stays a mask, never another record's secret.
  EXPECT_EQ(kept["notificationChannels"][1]["headers"][2]["value"], M);
}

// A marker names where its secret is stored; a bare one (a URL's part) names nothing.
TEST(SecretMembers, MarkersAreFoundWithWhatTheyName) {
  const std::string named = marker_for("/providers/open ai/apiKey");
  const std::string text = "Bearer " + named + "; key=" + M + "; " + M + "-zz";
  const auto found = markers_in(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(text.substr(found[0].at, found[0].length), named);
  EXPECT_EQ(found[0].pointer, "/providers/open ai/apiKey");
  EXPECT_EQ(text.substr(found[1].at, found[1].length), M);
  EXPECT_EQ(found[1].pointer, std::nullopt);
  EXPECT_EQ(found[2].pointer, std::nullopt);
  EXPECT_TRUE(markers_in("no secret here").empty());
}

}  // namespace
}  // namespace kalvenor::secret_members
