// Runs script in a web view's page from a test or benchmark on the GTK main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/json.hpp"

namespace kalvenor::page_script {

using JsDone = std::function<void(json)>;

// Runs an async function body in the page and hands its JSON result to `done` (on the main thread); a script
// error arrives as {"jsError": text}.
inline void run_in_page(WebKitWebView* view, const std::string& body, JsDone done) {
  auto* pending = new JsDone(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<JsDone> done(static_cast<JsDone*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "no value";
          if (error) g_error_free(error);
          (*done)(json{{"jsError", text}});
          return;
        }
        json answer = nullptr;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          answer = json::parse(text ? text : "null", nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        (*done)(std::move(answer));
      },
      pending);
}

}  // namespace kalvenor::page_script
