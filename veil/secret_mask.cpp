#include "veil/secret_mask.h"

#include "common/kv_logger.h"
#include "common/log_text.h"
#include "veil/json_escape.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

namespace kv_veil {
namespace {

constexpr size_t npos = std::string::npos;

size_t skip_blanks(const std::string& text, size_t pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

size_t backslashes_before(const std::string& text, size_t pos) {
  size_t count = 0;
  while (count < pos && text[pos - count - 1] == '\\') ++count;
  return count;
}

// JSON text may hold JSON text escaped in a string, which may hold more: a double quote after r
// backslashes belongs to depth 0 (the outermost text) when r is even, to depth 1 (\") when r is
// 1, to depth 2 (\\\") when r is 3, and so on. Only the last quote_escapes(depth) of the
// backslashes belong to the quote; the others are escaped backslashes of the text.
int quote_depth(size_t backslashes) {
  int depth = 0;
  for (; backslashes % 2 == 1; backslashes /= 2) ++depth;
  return depth;
}

size_t quote_escapes(int depth) { return (size_t{1} << depth) - 1; }

// Where a string value that starts at `begin`, after its opening quote, ends: at the closing
// quote's own backslashes, or at the end of the text.
size_t value_end(const std::string& text, size_t begin, char quote, int depth) {
  for (size_t pos = text.find(quote, begin); pos != npos; pos = text.find(quote, pos + 1)) {
    const size_t backslashes = backslashes_before(text, pos);  // stops at the opening quote
    if (quote == '\'') {
      // A printed dictionary escapes a quote as \', and a JSON string holding one doubles that
      // backslash: a quote after any backslash lets the value go on (masking too much, never
      // too little).
      if (backslashes == 0) return pos;
      continue;
    }
    // A quote of a shallower depth ends the string that holds the value, and the value with it.
    const int closing = quote_depth(backslashes);
    if (closing <= depth) return pos - quote_escapes(closing);
  }
  return text.size();
}

// True when a double quote of that depth starts at pos: exactly its backslashes, then the quote.
bool quote_at(const std::string& text, size_t pos, int depth) {
  const size_t escapes = quote_escapes(depth);
  if (pos + escapes >= text.size() || text[pos + escapes] != '"') return false;
  return std::all_of(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(pos + escapes),
                     [](char c) { return c == '\\'; });
}

// Masks the string value of every member named key: "key": "value" at any depth of escaping,
// and 'key': 'value' (or "value", which a printed dictionary uses for a value holding a ').
void mask_member(std::string& text, std::string_view key) {
  for (size_t pos = text.find(key); pos != npos; pos = text.find(key, pos + 1)) {
    if (pos == 0) continue;
    size_t after = pos + key.size();
    if (text[pos - 1] == '\'') {
      if (after >= text.size() || text[after] != '\'') continue;
      ++after;
    } else if (text[pos - 1] == '"') {
      const int depth = quote_depth(backslashes_before(text, pos - 1));
      if (!quote_at(text, after, depth)) continue;
      after += quote_escapes(depth) + 1;
    } else {
      continue;  // part of a longer name, or a word of a sentence
    }
    size_t at = skip_blanks(text, after);
    if (at >= text.size() || text[at] != ':') continue;
    at = skip_blanks(text, at + 1);
    size_t run = 0;
    while (at + run < text.size() && text[at + run] == '\\') ++run;
    if (at + run >= text.size()) continue;
    const char quote = text[at + run];
    const int depth = quote_depth(run);
    const bool opens = quote == '\'' ? run == 0 : quote == '"' && run == quote_escapes(depth);
    if (!opens) continue;  // not a string: a number, null, an object
    const size_t begin = at + run + 1;
    const size_t end = value_end(text, begin, quote, depth);
    text.replace(begin, end - begin, k_mask);
    pos = begin + k_mask.size() - 1;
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

// "scheme://user:password@host/...". A password pasted in unencoded may hold '/', '?', '#' or
// '@', so the user information runs to the last '@' of the URL. A host with a port followed by a
// path that holds an '@' ("//host:8443/a@b") has no user information.
void mask_url_passwords(std::string& text) {
  for (size_t pos = text.find("://"); pos != npos; pos = text.find("://", pos + 3)) {
    const size_t user = pos + 3;
    const size_t end = std::min(text.find_first_of(" \t\r\n'\"", user), text.size());
    // Searched within the URL only, so a long text of many URLs is read once.
    const std::string_view url = std::string_view(text).substr(user, end - user);
    const size_t colon = url.find(':');
    // A user name holds none of these; "[" starts an IPv6 host.
    if (colon == npos || url.find_first_of("/?#@[") < colon) continue;
    const size_t at = url.rfind('@');
    if (at == npos || at <= colon + 1) continue;
    const size_t port_end = url.find_first_of("/?#", colon + 1);
    if (port_end < at && port_end > colon + 1 &&
        std::all_of(url.begin() + static_cast<long>(colon + 1), url.begin() + static_cast<long>(port_end),
                    [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    text.replace(user + colon + 1, at - colon - 1, k_mask);
  }
}

// The secrets given to mask_everywhere, longest first, so that one holding another is masked
// whole. Every log line reads the list, a signal handler's line too, which may come in the middle
// of a registration: a registration publishes a new list and never frees an old one, so a reader
// takes no lock and never sees a list being changed. A plain atomic pointer has no destructor:
// lines written while the process exits still find it.
std::atomic<const std::vector<std::string>*> g_literal_secrets{nullptr};

void mask_literal_secrets(std::string& text) {
  const std::vector<std::string>* secrets = g_literal_secrets.load(std::memory_order_acquire);
  if (secrets == nullptr) return;
  for (const std::string& secret : *secrets) {
    for (size_t pos = text.find(secret); pos != npos; pos = text.find(secret, pos + k_mask.size()))
      text.replace(pos, secret.size(), k_mask);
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

void mask_everywhere(std::string_view secret) {
  if (secret.size() < k_min_literal_secret) return;
  static std::mutex registering;
  // Every list ever published, kept to the end of the process (see g_literal_secrets).
  static auto* const published = new std::vector<std::unique_ptr<const std::vector<std::string>>>;
  const std::lock_guard<std::mutex> lock(registering);
  const std::vector<std::string>* current = g_literal_secrets.load(std::memory_order_acquire);
  auto next = std::make_unique<std::vector<std::string>>();
  if (current != nullptr) *next = *current;
  // The log shows a control character of a text as an escape (common/log_text.h).
  for (const std::string& form : {std::string(secret), json_escape(secret), kelvanor_common::log_text(secret),
                                  kelvanor_common::log_text(json_escape(secret))})
    if (std::find(next->begin(), next->end(), form) == next->end()) next->push_back(form);
  if (current != nullptr && next->size() == current->size()) return;
  std::stable_sort(next->begin(), next->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  g_literal_secrets.store(next.get(), std::memory_order_release);
  published->push_back(std::move(next));
  KvLogStream::set_message_filter(&mask_literal_secrets);
}

}  // namespace kv_veil
