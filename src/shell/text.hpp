// Messages the program shows before or without its interface, in the user's
// language: the first of the user's languages (primary subtag, lower case)
// that has a text wins, English otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::shell {

struct Text {
    std::string Message;
    bool RightToLeft = false;  // Persian and Arabic
};

// "fa-IR" -> "fa", "PT-BR" -> "pt".
std::string primary(std::string_view language);

// The message for a missing WebView2 runtime, a line break and the download page.
Text webView2Text(const std::vector<std::string>& languages, std::string_view downloadPage);

}  // namespace ovrin::shell
