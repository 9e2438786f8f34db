#include "veil/secret_mask.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kv_veil {
namespace {

size_t skip_blanks(const std::string& text, size_t pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// Masks the string value of every member named key ("key" then a colon then a string).
void mask_member(std::string& text, std::string_view key) {
  const std::string quoted_key = '"' + std::string(key) + '"';
  size_t pos = 0;
  while ((pos = text.find(quoted_key, pos)) != std::string::npos) {
    pos += quoted_key.size();
    size_t at = skip_blanks(text, pos);
    if (at >= text.size() || text[at] != ':') continue;
    at = skip_blanks(text, at + 1);
    if (at >= text.size() || text[at] != '"') continue;
    const size_t begin = at + 1;
    size_t end = begin;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    text.replace(begin, end - begin, k_mask);
    pos = begin + k_mask.size();
  }
}

void mask_authorization_headers(std::string& text) {
  static constexpr std::string_view k_header = "authorization:";
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t pos = lower.size();
  // Backwards, so earlier positions in the lower-case copy stay valid after a replacement.
  while (pos > 0 && (pos = lower.rfind(k_header, pos - 1)) != std::string::npos) {
    const size_t begin = pos + k_header.size();
    const size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
    text.replace(begin, end - begin, " " + std::string(k_mask));
    if (pos == 0) break;
  }
}

// "scheme://user:password@host/...": the password, up to the '@' that ends the user information.
void mask_url_passwords(std::string& text) {
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos + 3)) {
    const size_t authority = pos + 3;
    const size_t end = std::min(text.find_first_of("/?# \t\r\n'\"", authority), text.size());
    const size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < authority) continue;
    const size_t colon = text.find(':', authority);
    if (colon == std::string::npos || colon > at) continue;
    text.replace(colon + 1, at - colon - 1, k_mask);
  }
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  static constexpr std::array<std::string_view, 3> k_secret_members = {"password", "graphics_password", "token"};
  for (std::string_view key : k_secret_members) mask_member(out, key);
  mask_authorization_headers(out);
  mask_url_passwords(out);
  return out;
}

}  // namespace kv_veil
