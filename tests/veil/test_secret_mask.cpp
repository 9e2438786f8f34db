#include "veil/secret_mask.h"

#include <gtest/gtest.h>

namespace {

using kv_veil::mask_secrets;

TEST(SecretMask, MasksSecretMembersOfJsonBodies) {
  EXPECT_EQ(mask_secrets(R"({"username": "api","password": "pw","ldap": false})"),
            R"({"username": "api","password": "***","ldap": false})");
  EXPECT_EQ(mask_secrets(R"({"token":"abc.def","x":1})"), R"({"token":"***","x":1})");
  EXPECT_EQ(mask_secrets(R"({"graphics_password" : "g\"p\\w", "safety": false})"),
            R"({"graphics_password" : "***", "safety": false})");
  // A member that merely ends in the word, or is not a string, stays.
  EXPECT_EQ(mask_secrets(R"({"token_count": 3, "token": 5})"), R"({"token_count": 3, "token": 5})");
}

TEST(SecretMask, MasksAuthorizationHeadersOfAnyCase) {
  EXPECT_EQ(mask_secrets("Authorization: jwt eyJ.abc\r\nAccept: application/json\r\n"),
            "Authorization: ***\r\nAccept: application/json\r\n");
  EXPECT_EQ(mask_secrets("authorization: jwt t1\nAUTHORIZATION:jwt t2"), "authorization: ***\nAUTHORIZATION: ***");
}

TEST(SecretMask, MasksThePasswordOfAUrl) {
  EXPECT_EQ(mask_secrets("URL: https://api:p4ss@host/api/x"), "URL: https://api:***@host/api/x");
  EXPECT_EQ(mask_secrets("URL: https://host:8443/a@b"), "URL: https://host:8443/a@b");
}

}  // namespace
