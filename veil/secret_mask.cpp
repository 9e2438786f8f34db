#include "veil/secret_mask.h"

#include "common/kv_logger.h"
#include "common/log_text.h"
#include "veil/json_escape.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <cctype>
#include <memory>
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

// The secrets given to mask_everywhere. Every log line reads them, a signal handler's line too,
// which may come in the middle of a registration or of another line; a handler may register a
// token as well (its clean-up logs in). So a registration publishes a new immutable set with one
// atomic exchange and takes no lock, and a set replaced is freed only once no line is being
// masked: readers count themselves in g_readers around their use of a set. Registrations come
// from the main thread and its signal handlers, which are never in the middle of a line of their
// own: the program starts no threads.
struct secret_set {
  std::vector<std::string> password;                // the configured password's forms
  std::deque<std::vector<std::string>> tokens;      // each login token's forms, oldest first
  std::vector<std::string> longest_first;           // every form, so one holding another is masked whole
};

// Tokens of the latest logins kept: a run logs in a few times, once per operation and clean-up.
// Older ones belong to clients long gone; without a bound a process that logs in again and again
// would keep every token.
constexpr size_t k_max_tokens = 32;

std::atomic<const secret_set*> g_secrets{nullptr};
std::atomic<int> g_readers{0};

// Sets replaced while a reader may still hold them.
struct retired_set {
  const secret_set* set;
  retired_set* next;
};
std::atomic<retired_set*> g_retired{nullptr};

class reader_scope {
 public:
  reader_scope() { g_readers.fetch_add(1); }
  ~reader_scope() { g_readers.fetch_sub(1); }
  reader_scope(const reader_scope&) = delete;
  reader_scope& operator=(const reader_scope&) = delete;
};

void mask_literal_secrets(std::string& text) {
  const reader_scope reading;
  const secret_set* secrets = g_secrets.load();
  if (secrets == nullptr) return;
  for (const std::string& secret : secrets->longest_first) {
    for (size_t pos = text.find(secret); pos != npos; pos = text.find(secret, pos + k_mask.size()))
      text.replace(pos, secret.size(), k_mask);
  }
}

void retire(const secret_set* set) {
  if (set != nullptr) {
    auto* node = new retired_set{set, g_retired.load()};
    while (!g_retired.compare_exchange_weak(node->next, node)) {
    }
  }
  if (g_readers.load() != 0) return;
  for (retired_set* node = g_retired.exchange(nullptr); node != nullptr;) {
    retired_set* const next = node->next;
    delete node->set;
    delete node;
    node = next;
  }
}

// The secret's forms in the set, in the place its kind has; false when the set holds them there
// already.
bool place(secret_set& set, std::vector<std::string> forms, secret_kind kind) {
  if (kind == secret_kind::password) {
    if (set.password == forms) return false;
    set.password = std::move(forms);
  } else {
    if (std::find(set.tokens.begin(), set.tokens.end(), forms) != set.tokens.end()) return false;
    set.tokens.push_back(std::move(forms));
    if (set.tokens.size() > k_max_tokens) set.tokens.pop_front();
  }
  set.longest_first = set.password;
  for (const std::vector<std::string>& token : set.tokens)
    set.longest_first.insert(set.longest_first.end(), token.begin(), token.end());
  std::stable_sort(set.longest_first.begin(), set.longest_first.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return true;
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

void mask_everywhere(std::string_view secret, secret_kind kind) {
  if (secret.size() < k_min_literal_secret) return;
  // The log shows a control character of a text as an escape (common/log_text.h).
  std::vector<std::string> forms;
  for (std::string form : {std::string(secret), json_escape(secret), kelvanor_common::log_text(secret),
                           kelvanor_common::log_text(json_escape(secret))})
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  const secret_set* replaced = nullptr;
  {
    // Counted as a reader throughout: a handler's registration meanwhile cannot free the set
    // copied, nor so hand its address to another set.
    const reader_scope reading;
    const secret_set* current = g_secrets.load();
    for (;;) {
      auto next = std::make_unique<secret_set>(current != nullptr ? *current : secret_set{});
      if (!place(*next, forms, kind)) return;
      // Fails when a signal handler registered a secret meanwhile: then again from its set.
      if (g_secrets.compare_exchange_strong(current, next.get())) {
        next.release();
        replaced = current;
        break;
      }
    }
  }
  retire(replaced);
  KvLogStream::set_message_filter(&mask_literal_secrets);
}

size_t registered_secret_forms() {
  const reader_scope reading;
  const secret_set* secrets = g_secrets.load();
  return secrets == nullptr ? 0 : secrets->longest_first.size();
}

}  // namespace kv_veil
