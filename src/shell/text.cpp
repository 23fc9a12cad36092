/*
 * Picks the text that asks for the WebView2 runtime. webView2Text reduces each of the user's
 * languages with primary, looks it up in the table and joins the message with the download page.
 */
#include "shell/text.hpp"

#include <array>
#include <utility>

namespace ovrin::shell {

namespace {
// English has to stay first: entry 0 is the fallback message.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWebView2{{
    {"en", "OVRIN VPN needs the Microsoft Edge WebView2 Runtime. Download it here:"},
    {"fa", "OVRIN VPN به Microsoft Edge WebView2 Runtime نیاز دارد. آن را از اینجا بگیرید:"},
    {"ar", "يحتاج OVRIN VPN إلى Microsoft Edge WebView2 Runtime. نزّله من هنا:"},
    {"tr", "OVRIN VPN için Microsoft Edge WebView2 Runtime gerekiyor. Buradan indir:"},
    {"ru", "Для OVRIN VPN нужен компонент Microsoft Edge WebView2 Runtime. Скачайте его здесь:"},
    {"zh", "OVRIN VPN 需要 Microsoft Edge WebView2 Runtime。请从这里下载："},
    {"es", "OVRIN VPN necesita Microsoft Edge WebView2 Runtime. Descárgalo aquí:"},
    {"pt", "O OVRIN VPN precisa do Microsoft Edge WebView2 Runtime. Baixe aqui:"},
}};
}  // namespace

std::string primary(std::string_view language) {
    std::string out(language.substr(0, language.find('-')));
    // ASCII only, so the result doesn't depend on the process locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Text webView2Text(const std::vector<std::string>& languages, std::string_view downloadPage) {
    std::string_view code = "en", message = kWebView2[0].second;
    bool found = false;
    // The user's order decides, not the table's: with "de-DE", "ru-RU", "en-US", "de" finds
    // nothing and "ru" wins before "en" is tried.
    for (const auto& l : languages) {
        auto p = primary(l);
        for (const auto& [c, m] : kWebView2)
            if (c == p) {
                code = c;
                message = m;
                found = true;
                break;
            }
        if (found) break;
    }
    return {std::string(message) + "\n" + std::string(downloadPage), code == "fa" || code == "ar"};
}

}  // namespace ovrin::shell
