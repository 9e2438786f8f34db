#include "veil/secret_mask.h"

#include "common/kv_logger.h"
#include "veil/curl_api.h"
#include "veil/json_escape.h"

#include "tests/support/test_controller.h"
#include "tests/veil/veil_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using kv_veil::json_escape;

TEST(SecretMask, SecretsAreMaskedWhereTheyStandAndOrdinaryTextIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"password": "pw","graphics_password" : "g\"p\\w", "token":"t", "token_count": 3})",
       R"({"password": "***","graphics_password" : "***", "token":"***", "token_count": 3})"},
      {"authorization: jwt t1\nAUTHORIZATION:jwt t2", "authorization: ***\nAUTHORIZATION: ***"},
      {"URL: https://api:p4ss@host/api/x https://host:8443/a@b https://kv:pa/ss#w@veil/api/",
       "URL: https://api:***@host/api/x https://host:8443/a@b https://kv:***@veil/api/"},
      // JSON text held in a string, as a controller's error reply may quote a request.
      {R"({"errors": "{\"password\": \"p\\\"w\", \"token\": \"t\"}"})",
       R"({"errors": "{\"password\": \"***\", \"token\": \"***\"}"})"},
      // A printed dictionary: a value holding ' is written in double quotes, or escaped.
      {R"({'password': 'p@ss', 'token': "it's", 'graphics_password': 'a\'b'})",
       R"({'password': '***', 'token': "***", 'graphics_password': '***'})"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(kv_veil::mask_secrets(text), masked) << text;
  for (const char* ordinary :
       {"vm 5c3b1e02-0001: 'password' is wrong for kv-api, see https://veil:8443/api/domains/5c3b?x=1#a@b",
        R"({"password_hint": "h", "token_count": 3, "field": "password", "password": null})",
        "http://[::1]:8080/a:b@c ssh://root@host: mailto:a@b"})
    EXPECT_EQ(kv_veil::mask_secrets(ordinary), ordinary);
}

// Random passwords full of quotes and backslashes, in JSON text held in strings up to two levels
// deep: exactly the value is masked, nothing more or less.
TEST(SecretMask, RandomSecretsInEscapedJsonAreMaskedExactly) {
  const char* replay = std::getenv("KV_MASK_SEED");
  const unsigned seed = replay ? static_cast<unsigned>(std::stoul(replay)) : std::random_device{}();
  std::cout << "seed " << seed << " (replay with KV_MASK_SEED)\n";
  std::mt19937 random(seed);
  const std::string alphabet = "ab X09\"'\\/#@:{},";
  for (int round = 0; round < 300; ++round) {
    std::string secret;
    for (size_t n = random() % 12; n > 0; --n) secret += alphabet[random() % alphabet.size()];
    std::string json = R"({"password": ")" + json_escape(secret) + R"(", "user": "kv"})";
    std::string masked = R"({"password": "***", "user": "kv"})";
    for (int depth = 0; depth < 3; ++depth) {
      EXPECT_EQ(kv_veil::mask_secrets(json), masked) << "seed " << seed << ": " << json;
      json = R"({"detail": ")" + json_escape(json) + "\"}";
      masked = R"({"detail": ")" + json_escape(masked) + "\"}";
    }
  }
}

// A secret registered for the log leaves no log line in its own text or its JSON-escaped text,
// whatever carries it there (its tab shown as an escape); a shorter one would garble ordinary
// text and is left alone.
TEST(SecretMask, RegisteredSecretsAreMaskedInEveryLogLine) {
  const std::string secret = "Reg1s\"tered\\pw\t";
  kv_veil::mask_everywhere(secret);
  kv_veil::mask_everywhere("12345");
  kv_veil_test::LogCapture log;
  KvLogStream(KvLogLvl::Info) << "refused " << secret << " (" << json_escape(secret) << ") for vm 12345" << std::endl;
  EXPECT_TRUE(log.contains("Info: refused *** (***) for vm 12345\n")) << log.text();

  // The login token, once had, too.
  kv_test::TestController controller;
  controller.start();
  controller.set_reply("GET", "/api/domains/", 400, R"({"errors": [{"detail": "token-1 is not valid here"}]})");
  curlAPI api(kv_veil_test::settings_for(controller));
  std::vector<veil_vm_info> domains;
  EXPECT_EQ(api.get_domain_list(domains), 2);
  EXPECT_TRUE(log.contains("HTTP status 400: [{\"detail\":\"*** is not valid here\"}]")) << log.text();
}

// A process that reads its configuration or logs in again and again masks a bounded set: the
// configured password, however many logins came after it, and the latest tokens.
TEST(SecretMask, RegistrationsAgainAndAgainKeepTheSetBounded) {
  for (int i = 0; i < 2000; ++i) {
    kv_veil::mask_everywhere("password-" + std::to_string(i), kv_veil::secret_kind::password);
    kv_veil::mask_everywhere("token-" + std::to_string(i));
  }
  for (int i = 0; i < 100; ++i) kv_veil::mask_everywhere("later-token-" + std::to_string(i));
  EXPECT_LE(kv_veil::registered_secret_forms(), 2u * 40);
  kv_veil_test::LogCapture log;
  KvLogStream(KvLogLvl::Info) << "password-1999 later-token-99" << std::endl;
  EXPECT_TRUE(log.contains("Info: *** ***\n")) << log.text();
}

}  // namespace
