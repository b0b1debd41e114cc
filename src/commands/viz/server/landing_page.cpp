/*
 * Assembles one HTML page on first use and hands out views of that single string afterwards. In
 * the browser, the page's script stores the version first and adds the viewer's iframe only when
 * that succeeded; if storage throws, it reveals the error text and stops. Padding inside a
 * trailing HTML comment brings the page to its fixed size without changing what is displayed.
 */
#include "commands/viz/server/landing_page.hpp"

#include <string>

#include "base/crash.hpp"
#include "base/version.hpp"

namespace ovix::cli::viz {
namespace {

std::string build() {
  std::string page =
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
      "user-scalable=no\">\n"
      "<link rel=\"icon\" href=\"/viewer/favicon.ico\">\n"
      "<link rel=\"apple-touch-icon\" href=\"/viewer/apple-touch-icon.png\">\n"
      "<title>Ovix Visualization</title>\n"
      "<style>\n"
      "html,body{width:100%;height:100%;margin:0;overflow:hidden;background:#0d1011}\n"
      "iframe{display:block;width:100%;height:100%;border:0}\n"
      "#error{box-sizing:border-box;max-width:40rem;margin:4rem auto;padding:1rem;"
      "color:#cad8de;font:500 1rem/1.5 sans-serif}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<p id=\"error\" role=\"alert\" hidden>The web viewer cannot start because browser storage "
      "is unavailable.</p>\n"
      "<script>\n"
      "(() => {\n"
      "  try {\n"
      "    localStorage.setItem(\"";
  // The key and the version go into JavaScript string literals unescaped, so neither may contain a
  // double quote, a backslash or a line break.
  page += kViewerVersionKey;
  page += "\", \"";
  page += kCliVersion;
  page +=
      "\");\n"
      "  } catch (error) {\n"
      "    console.error(\"ovix viewer: browser storage is unavailable\", error);\n"
      "    document.getElementById(\"error\").hidden = false;\n"
      "    return;\n"
      "  }\n"
      "  const frame = document.createElement(\"iframe\");\n"
      "  frame.allow = \"fullscreen\";\n"
      "  frame.allowFullscreen = true;\n"
      "  frame.title = \"Ovix web viewer\";\n"
      "  frame.src = \"/viewer/index.html\" + window.location.search;\n"
      "  document.body.appendChild(frame);\n"
      "})();\n"
      "</script>\n";
  const std::string tail = "</body>\n</html>\n";
  const std::string open = "<!--", close = "-->\n";
  const std::size_t used = page.size() + tail.size() + open.size() + close.size();
  // This check must precede the subtraction below, which is unsigned and would wrap to a huge
  // count. With 1500 bytes used, 65 spaces bring the page to 1565.
  if (used > kLandingPageSize) base::crash("the landing page outgrew its fixed size");
  page += open + std::string(kLandingPageSize - used, ' ') + close + tail;
  return page;
}

}  // namespace

std::string_view landing_page() {
  // The string lives until the program's static objects are destroyed, which keeps the returned
  // view valid.
  static const std::string page = build();
  return page;
}

}  // namespace ovix::cli::viz
