// Tests of the HTTP authenticator: scheme choice and its errors, the broker request it raises,
// the exact Basic, Digest and NTLM header values, Digest nonce counts and client nonces per
// request, and challenges that are cut, overlong or not what they claim.
#include "core/web/web_get_authenticate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/hash.h"
#include "core/crypto/md5.h"
#include "core/formats/base64.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/notification_center.h"
#include "core/web/challenge.h"
#include "core/web/ntlm.h"
#include "core/web/web_get.h"
#include "tests/support/web_get_env.h"

namespace {

// Shared web-get setup for every test in this file, registered before main runs.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new WebGetEnvironment);

std::vector<std::string> g_prompts; // each PromptRequest as "key=value;..." in dictionary order

// Observer for Challenge/PromptRequest. It flattens the prompt in a fixed key order, skipping
// absent keys, so tests can compare a single string. Integers stored as int64 are read back as
// int32, and it always answers 1.
int64_t RecordPrompt(void*, const char*, const char*, const char*, Dictionary* info) {
    std::string text;
    for (const char* key : {"filter", "type", "host", "realm", "username", "password", "attempt"}) {
        char value[600] = "";
        int32_t number = 0;
        uint32_t type = 0;
        if (!Dictionary_GetTypeByKey(info, key, &type)) continue;
        if (type == DICTIONARY_TYPE_INT64) {
            Dictionary_GetInt32ByKey(info, key, &number);
            text += std::string(key) + "=" + std::to_string(number) + ";";
        } else {
            Dictionary_GetStringByKey(info, key, value, sizeof(value));
            text += std::string(key) + "=" + value + ";";
        }
    }
    g_prompts.push_back(text);
    return 1;
}

// MD5 of the text as 32 hex digits plus a nul, read back from out.
std::string Md5(const std::string& text) {
    char out[33];
    Hash_QuickString(&MD5_INTERFACE, text.data(), (int32_t)text.size(), 0, out, sizeof(out));
    return out;
}

// The name="value" or name=value pairs of a Digest header.
std::map<std::string, std::string> Fields(const std::string& header) {
    // Starts at the first space to skip the scheme, then reads pairs separated by spaces or
    // commas. A quoted value ends at the next quote, so qop="auth,auth-int" stays whole; an
    // unquoted value ends at the next comma. For `Digest nc=00000001, qop="auth"` it yields
    // nc=00000001 and qop=auth. A header with no space gives an empty map.
    std::map<std::string, std::string> out;
    size_t at = header.find(' ');
    while (at != std::string::npos && at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ',')) at++;
        const size_t eq = header.find('=', at);
        if (eq == std::string::npos) break;
        const std::string name = header.substr(at, eq - at);
        size_t end;
        if (header[eq + 1] == '"') {
            end = header.find('"', eq + 2);
            out[name] = header.substr(eq + 2, end - eq - 2);
            end++;
        } else {
            end = header.find(',', eq);
            if (end == std::string::npos) end = header.size();
            out[name] = header.substr(eq + 1, end - eq - 1);
        }
        at = end;
    }
    return out;
}

// Decodes into a buffer larger than the text, which always exceeds the decoded size, and keeps the
// n bytes the decoder reports.
std::string Decode64(const std::string& text) {
    std::vector<uint8_t> bytes(text.size() + 4);
    uint32_t n = 0;
    Base64_Decode(text.c_str(), -1, bytes.data(), (int32_t)bytes.size(), &n);
    return std::string(reinterpret_cast<char*>(bytes.data()), n);
}

// Base64 grows data by 4/3, so twice the size plus 8 always fits. The vector starts zeroed, so the
// returned text ends where the encoder's output ends.
std::string Encode64(const std::string& bytes) {
    std::vector<char> text(bytes.size() * 2 + 8);
    uint32_t n = 0;
    Base64_Encode(bytes.data(), (int32_t)bytes.size(), text.data(), (int32_t)text.size(), &n);
    return text.data();
}

// Little-endian 32-bit read: the bytes 05 82 08 00 give 0x88205. The top byte is widened to uint32
// before its 24-bit shift so the shift cannot overflow int.
uint32_t Le32(const std::string& b, size_t at) {
    return (uint8_t)b[at] | (uint8_t)b[at + 1] << 8 | (uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}

// A challenge message (type 2) of 48 bytes with the given server challenge.
std::string ChallengeMessage(const std::string& challenge, uint32_t flags = NTLM_DEFAULT_FLAGS) {
    // Layout: signature, then type 2 at 8, target name length at 12 and offset at 16, flags at 20,
    // the challenge at 24, eight zero bytes at 32, and target information at 40. The message is 48
    // bytes only when the challenge is 8 bytes long.
    std::string m("NTLMSSP\0", 8);
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) m += (char)(v >> (8 * i));
    };
    put32(2);
    // put32(0) writes the length and the maximum length as 16 bits each, both zero.
    put32(0), put32(48); // empty target name at 48
    put32(flags);
    m += challenge;
    m += std::string(8, '\0');
    put32(0), put32(48); // empty target information
    return m;
}

class WebGetAuthenticateTest : public WebGetTest {
  protected:
    // The prompt observer is in place before Challenge_Init. Every test starts from GET
    // /dir/index.html on example.test, which the Digest responses hash over.
    void SetUp() override {
        WebGetTest::SetUp();
        g_prompts.clear();
        NotificationCenter_AddObserver("Challenge", "PromptRequest", nullptr, RecordPrompt);
        ASSERT_EQ(Challenge_Init(0), 1);
        ASSERT_EQ(WebGetAuthenticate_Create(&auth), 1);
        WebGetAuthenticate_SetHost(auth, "example.test");
        WebGetAuthenticate_SetRequestType(auth, WEBGET_REQUEST_TYPE_GET);
        WebGetAuthenticate_SetRequestURI(auth, "/dir/index.html");
    }
    // NTLM_SetForTest(0) undoes the fixed client challenge that one test switches on, whatever
    // that test did.
    void TearDown() override {
        WebGetAuthenticate_Release(&auth);
        Challenge_Remove();
        NotificationCenter_RemoveObserver("Challenge", "PromptRequest", nullptr, RecordPrompt);
        NTLM_SetForTest(0);
        WebGetTest::TearDown();
    }
    // Authenticate against a response carrying the header line; the header value when it answered 1.
    int64_t Answer(const std::string& line, int32_t* error, std::string* header = nullptr) {
        // Wraps the header line in a 401 response ending in a blank line. extended must come back
        // 0 every time, and the header is read only when the call answered 1.
        const std::string block = "HTTP/1.1 401 Unauthorized\r\n" + line + "Content-Length: 0\r\n\r\n";
        int32_t extended = -1;
        const int64_t result = WebGetAuthenticate_Authenticate(auth, block.c_str(), error, &extended);
        EXPECT_EQ(extended, 0);
        if (result && header) *header = Take();
        return result;
    }
    // Also serves as the header of the next request: under Digest, each read advances the nonce
    // count.
    std::string Take() {
        char buffer[WEBGET_AUTHENTICATE_HEADER_SIZE];
        WebGetAuthenticate_GetHeader(auth, buffer, sizeof(buffer));
        return buffer;
    }
    // The user's answer to the prompt for example.test and "Main Site".
    void Respond(const char* user, const char* password, bool cancel) {
        // The answer is matched to its prompt by filter, type, host and realm; cancel is sent in
        // place of credentials.
        Dictionary* answer = nullptr;
        Dictionary_Create(&answer);
        Dictionary_AddString(answer, "filter", "webgetserver", nullptr);
        Dictionary_AddInt32(answer, "type", 0, nullptr);
        Dictionary_AddString(answer, "host", "example.test", nullptr);
        Dictionary_AddString(answer, "realm", "Main Site", nullptr);
        if (cancel)
            Dictionary_AddBoolean(answer, "cancel", 1, nullptr);
        else
            Dictionary_AddString(answer, "username", user, nullptr), Dictionary_AddString(answer, "password", password, nullptr);
        // Delivered straight to the challenge handler, not through the notification centre.
        Challenge_Notification_PromptResponse(nullptr, "Challenge", "PromptResponse", "ui", answer);
        Dictionary_Release(&answer);
    }
    // Three rounds of processing let prompts queued during earlier rounds reach RecordPrompt
    // before the checks.
    void Pump() {
        for (int i = 0; i < 3; i++) NotificationCenter_Process();
    }
    WebGetAuthenticate* auth = nullptr;
};

// In the target-name row, bytes 12 and 13 become 0x40: a 64-byte name at offset 48 of a 48-byte
// message, so it runs past the end.
TEST_F(WebGetAuthenticateTest, ChallengesThatCannotBeAnswered) {
    // 600 characters is longer than any nonce or realm that is accepted.
    const std::string longNonce(600, 'n');
    struct Row {
        const char* Name;
        std::string Line;
        int32_t Error;
    } rows[] = {
        {"no challenge", "", WEBGET_ERROR_AUTH_HEADER_NOT_FOUND},
        {"proxy challenge only", "Proxy-Authenticate: Basic realm=\"r\"\r\n", WEBGET_ERROR_AUTH_HEADER_NOT_FOUND},
        {"bearer", "WWW-Authenticate: Bearer realm=\"r\"\r\n", WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"empty value", "WWW-Authenticate: \r\n", WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"digest without nonce", "WWW-Authenticate: Digest realm=\"r\", qop=\"auth\"\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"digest with empty nonce", "WWW-Authenticate: Digest realm=\"r\", nonce=\"\"\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"digest nonce too long", "WWW-Authenticate: Digest realm=\"r\", nonce=\"" + longNonce + "\"\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"digest realm too long", "WWW-Authenticate: Digest realm=\"" + longNonce + "\", nonce=\"n\"\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"digest algorithm unknown", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"ntlm token not base64", "WWW-Authenticate: NTLM !!!!\r\n", WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"ntlm token not a challenge", "WWW-Authenticate: NTLM " + Encode64("NTLMSSP") + "\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"ntlm target name past the end",
         "WWW-Authenticate: NTLM " + Encode64(ChallengeMessage("12345678").replace(12, 2, "\x40\x00", 2)) + "\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
        {"ntlm token too long", "WWW-Authenticate: Negotiate " + std::string(2000, 'A') + "\r\n",
         WEBGET_ERROR_AUTH_NOT_SUPPORTED},
    };
    // Each row starts from a reset authenticator with host and credentials set again, so no
    // failure can come from missing credentials or earlier state.
    for (const Row& row : rows) {
        WebGetAuthenticate_Reset(auth);
        WebGetAuthenticate_SetHost(auth, "example.test");
        WebGetAuthenticate_SetCredentials(auth, "user", "pw");
        int32_t error = -1;
        EXPECT_EQ(Answer(row.Line, &error), 0) << row.Name;
        EXPECT_EQ(error, row.Error) << row.Name;
    }
    // Credentials were at hand and every challenge was refused, so no prompt may be raised.
    Pump();
    EXPECT_TRUE(g_prompts.empty());
}

TEST_F(WebGetAuthenticateTest, BasicAsksTheBrokerThenSendsTheUserWithoutDomain) {
    int32_t error = -1;
    // Without credentials the call answers 0 with error 0: it is waiting for the user after asking
    // the broker.
    ASSERT_EQ(Answer("WWW-Authenticate: Basic realm=\"Main Site\"\r\n", &error), 0);
    EXPECT_EQ(error, 0); // waiting, not failed
    Pump();
    ASSERT_EQ(g_prompts.size(), 1u);
    // Fields appear in RecordPrompt's order; username and password are empty on the first attempt.
    EXPECT_EQ(g_prompts[0], "filter=webgetserver;type=0;host=example.test;realm=Main Site;username=;password=;attempt=0;");
    // The reply goes to the broker, and the credentials are then set on the authenticator itself
    // before the repeated challenge.
    Respond("DOM\\user", "pw", false);
    WebGetAuthenticate_SetCredentials(auth, "DOM\\user", "pw");
    std::string header;
    // The scheme name in capitals is still recognised as Basic.
    ASSERT_EQ(Answer("WWW-Authenticate: BASIC realm=\"Main Site\"\r\n", &error, &header), 1);
    // The domain part before the backslash is dropped, so only user:pw is encoded.
    EXPECT_EQ(header, "Basic dXNlcjpwdw=="); // "user:pw"
    EXPECT_EQ(Take(), header);                // the standing header serves the next request
    uint32_t flags = 0;
    WebGetAuthenticate_GetFlags(auth, &flags);
    EXPECT_EQ(flags, (uint32_t)WEBGET_AUTH_BASIC);

    // A failed answer asks again with the credentials that failed; a proxy asks as a proxy.
    ASSERT_EQ(Answer("WWW-Authenticate: Basic realm=\"Main Site\"\r\n", &error), 0);
    WebGetAuthenticate* proxy = nullptr;
    WebGetAuthenticate_Create(&proxy);
    WebGetAuthenticate_SetProxy(proxy, 1);
    WebGetAuthenticate_SetHost(proxy, "proxy.test:3128");
    // A 407 with Proxy-Authenticate, seen by an authenticator in proxy mode.
    const char* block = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=p\r\n\r\n";
    int32_t extended = 0;
    EXPECT_EQ(WebGetAuthenticate_Authenticate(proxy, block, &error, &extended), 0);
    WebGetAuthenticate_Release(&proxy);
    Pump();
    ASSERT_EQ(g_prompts.size(), 2u); // the two keys differ: one prompt shows at a time
    EXPECT_EQ(g_prompts[1], "filter=webgetserver;type=0;host=example.test;realm=Main Site;username=DOM\\user;password=pw;attempt=1;");
    // Cancelling the first prompt lets the queued proxy prompt through, with filter webgetproxy
    // and type 1.
    Respond("", "", true);
    ASSERT_EQ(g_prompts.size(), 3u);
    EXPECT_EQ(g_prompts[2], "filter=webgetproxy;type=1;host=proxy.test:3128;realm=p;username=;password=;attempt=0;");
}

// RFC 2617 section 3.5 with the client nonce and count this client chose: the response must be
// the RFC's formula over them, for the method and URI of each request.
TEST_F(WebGetAuthenticateTest, DigestHeadersFollowEachRequest) {
    // Realm, nonce, opaque and credentials come from the standard's example; only the client nonce
    // and count differ, so the response is recomputed here.
    const std::string challenge =
        "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n";
    WebGetAuthenticate_SetCredentials(auth, "Mufasa", "Circle Of Life");
    int32_t error = -1;
    std::string header;
    ASSERT_EQ(Answer(challenge, &error, &header), 1);
    auto f = Fields(header);
    // Everything before the response is compared exactly: qop auth, the first one offered, and nc
    // starting at 00000001. The cnonce is taken from the header itself.
    EXPECT_EQ(header.substr(0, header.find(" response=")),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", qop=\"auth\", nc=00000001, cnonce=\"" + f["cnonce"] + "\",");
    EXPECT_EQ(header.substr(header.find(", opaque=")), ", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    const std::string ha1 = Md5("Mufasa:testrealm@host.com:Circle Of Life");
    // The response with qop: MD5(HA1:nonce:nc:cnonce:auth:MD5(method:uri)).
    auto expected = [&](const std::string& method, const std::string& uri, const std::string& nc,
                        const std::string& cnonce) {
        return Md5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + nc + ":" + cnonce + ":auth:" + Md5(method + ":" + uri));
    };
    EXPECT_EQ(f["response"], expected("GET", "/dir/index.html", "00000001", f["cnonce"]));
    // A fixed client nonce would let anyone replay: it is random, 16 hexadecimal digits.
    const std::string cnonce = f["cnonce"];
    EXPECT_EQ(cnonce.size(), 16u);
    // Guards against one particular fixed value being sent.
    EXPECT_NE(cnonce, "3c71a9e04b6d52f8");

    // The next requests under the same nonce: the count rises, the method and URI are theirs.
    WebGetAuthenticate_SetRequestType(auth, WEBGET_REQUEST_TYPE_POST);
    WebGetAuthenticate_SetRequestURI(auth, "/other?x=1");
    f = Fields(Take());
    EXPECT_EQ(f["nc"], "00000002");
    EXPECT_EQ(f["uri"], "/other?x=1");
    EXPECT_EQ(f["cnonce"], cnonce);
    EXPECT_EQ(f["response"], expected("POST", "/other?x=1", "00000002", cnonce));
    // Each Take counts as a request, so a second read gives 00000003.
    EXPECT_EQ(Fields(Take())["nc"], "00000003");

    // A new server nonce: a new client nonce, the count starts again.
    ASSERT_EQ(Answer("WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"second\", qop=auth, stale=true\r\n",
                     &error, &header),
              1);
    // The challenge carries qop without quotes and stale=true and is still answered at once.
    f = Fields(header);
    EXPECT_EQ(f["nc"], "00000001");
    EXPECT_NE(f["cnonce"], cnonce);
    // Another authenticator draws its own.
    WebGetAuthenticate* other = nullptr;
    WebGetAuthenticate_Create(&other);
    WebGetAuthenticate_SetHost(other, "example.test");
    WebGetAuthenticate_SetCredentials(other, "Mufasa", "Circle Of Life");
    // The block ends at the extra CRLF and has no Content-Length.
    const std::string block = "HTTP/1.1 401 x\r\n" + challenge + "\r\n";
    int32_t extended = 0;
    ASSERT_EQ(WebGetAuthenticate_Authenticate(other, block.c_str(), &error, &extended), 1);
    char buffer[WEBGET_AUTHENTICATE_HEADER_SIZE];
    WebGetAuthenticate_GetHeader(other, buffer, sizeof(buffer));
    // Two authenticators given the same challenge draw different client nonces.
    EXPECT_NE(Fields(buffer)["cnonce"], cnonce);
    WebGetAuthenticate_Release(&other);
    Pump();
    EXPECT_TRUE(g_prompts.empty()); // credentials at hand, and stale answered without asking
}

// Every row is a PUT to /put with credentials u and p against realm r and nonce abc; the expected
// response is recomputed from the qop and algorithm of the row.
TEST_F(WebGetAuthenticateTest, DigestVariants) {
    const std::string body = "name=value&x=y";
    struct Row {
        const char* Name;
        const char* Challenge;
        const char* Qop;       // expected qop, empty for none
        const char* Algorithm; // as echoed, empty for none
        bool Sess;
        const char* Body = nullptr; // the body above where not given
    } rows[] = {
        {"auth listed first", "qop=\"auth,auth-int\"", "auth", "", false},
        {"auth-int first hashes the body", "qop=\"auth-int,auth\"", "auth-int", "", false},
        // After a request with a body: the one without has the digest of nothing, not the last.
        {"auth-int over no body", "qop=\"auth-int\"", "auth-int", "", false, ""},
        {"md5-sess in any case", "qop=\"auth\", algorithm=MD5-Sess", "auth", "MD5-Sess", true},
        {"plain MD5 echoed", "algorithm=MD5", "", "MD5", false},
        {"no qop", "", "", "", false},
    };
    for (const Row& row : rows) {
        // Reset between rows, then the request is set up again before the challenge.
        WebGetAuthenticate_Reset(auth);
        WebGetAuthenticate_SetHost(auth, "example.test");
        WebGetAuthenticate_SetRequestType(auth, WEBGET_REQUEST_TYPE_PUT);
        WebGetAuthenticate_SetRequestURI(auth, "/put");
        const std::string sent = row.Body ? row.Body : body;
        WebGetAuthenticate_SetRequestBody(auth, sent.data(), (uint32_t)sent.size());
        WebGetAuthenticate_SetCredentials(auth, "u", "p");
        int32_t error = -1;
        std::string header;
        const std::string line =
            std::string("WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", ") + row.Challenge + "\r\n";
        ASSERT_EQ(Answer(line, &error, &header), 1) << row.Name;
        auto f = Fields(header);
        std::string ha1 = Md5("u:r:p");
        // With MD5-sess, HA1 becomes MD5(MD5(u:r:p):abc:cnonce).
        if (row.Sess) ha1 = Md5(ha1 + ":abc:" + f["cnonce"]);
        const std::string qop = row.Qop;
        // auth-int adds the body's MD5 to HA2; the empty-body row expects the MD5 of the empty
        // string.
        const std::string ha2 = Md5(qop == "auth-int" ? "PUT:/put:" + Md5(sent) : "PUT:/put");
        const std::string response =
            qop.empty() ? Md5(ha1 + ":abc:" + ha2) : Md5(ha1 + ":abc:" + f["nc"] + ":" + f["cnonce"] + ":" + qop + ":" + ha2);
        EXPECT_EQ(f["response"], response) << row.Name;
        EXPECT_EQ(f.count("qop") ? f["qop"] : "", qop) << row.Name;
        EXPECT_EQ(f.count("nc") + f.count("cnonce"), qop.empty() ? 0u : 2u) << row.Name;
        EXPECT_EQ(f.count("algorithm") ? f["algorithm"] : "", row.Algorithm) << row.Name;
        // No challenge here offers an opaque, so none may be echoed.
        EXPECT_EQ(f.count("opaque"), 0u) << row.Name;
    }
}

TEST_F(WebGetAuthenticateTest, NtlmAndNegotiateMessages) {
    NTLM_SetForTest(1); // client challenge 0xAA x 8
    for (const char* scheme : {"NTLM", "Negotiate"}) {
        WebGetAuthenticate_Reset(auth);
        WebGetAuthenticate_SetHost(auth, "example.test");
        int32_t error = -1;
        // The first challenge, met without credentials, answers 0; only after SetCredentials does
        // the same challenge produce the negotiate message.
        ASSERT_EQ(Answer(std::string("WWW-Authenticate: ") + scheme + "\r\n", &error), 0) << scheme;
        WebGetAuthenticate_SetCredentials(auth, "User", "Password");
        std::string header;
        ASSERT_EQ(Answer(std::string("WWW-Authenticate: ") + scheme + "\r\n", &error, &header), 1) << scheme;
        EXPECT_EQ(WebGetAuthenticate_IsNTLM(auth), 1);
        const std::string prefix = std::string(scheme) + " ";
        ASSERT_EQ(header.substr(0, prefix.size()), prefix);
        // The raw negotiate message: 32 bytes, default flags, empty buffers at offset 32.
        const std::string negotiate = Decode64(header.substr(prefix.size()));
        // Negotiate layout: type 1 at 8, flags at 12, domain length fields at 16 and offset at 20,
        // workstation offset at 28. Both fields are empty and point at 32, the end of the message.
        ASSERT_EQ(negotiate.size(), 32u) << scheme;
        EXPECT_EQ(negotiate.substr(0, 8), std::string("NTLMSSP\0", 8));
        EXPECT_EQ(Le32(negotiate, 8), 1u);
        EXPECT_EQ(Le32(negotiate, 12), 0x88205u);
        EXPECT_EQ(Le32(negotiate, 16), 0u);
        EXPECT_EQ(Le32(negotiate, 20), 32u);
        EXPECT_EQ(Le32(negotiate, 28), 32u);

        // MS-NLMP 4.2.3 (NTLMv1 with extended session security): server challenge 0123456789abcdef.
        const std::string type2 = ChallengeMessage("\x01\x23\x45\x67\x89\xab\xcd\xef");
        ASSERT_EQ(Answer(std::string("WWW-Authenticate: ") + scheme + " " + Encode64(type2) + "\r\n", &error, &header), 1);
        ASSERT_EQ(header.substr(0, prefix.size()), prefix);
        const std::string type3 = Decode64(header.substr(prefix.size()));
        // The fixed fields run to byte 64, with the flags at 60; the payloads follow.
        ASSERT_GE(type3.size(), 64u + 48u);
        EXPECT_EQ(Le32(type3, 8), 3u);
        EXPECT_EQ(Le32(type3, 60), 0x88205u);
        // The NT response field has its length in the low 16 bits at 20 and its offset at 24; this
        // answer is 24 bytes.
        const uint32_t ntLength = Le32(type3, 20) & 0xFFFF, ntAt = Le32(type3, 24);
        ASSERT_EQ(ntLength, 24u);
        std::string hex;
        char out[64];
        // Hex of the 24 NT response bytes, compared with the value expected for this server and
        // client challenge.
        Hash_ConvertDigestToString(reinterpret_cast<const uint8_t*>(type3.data()) + ntAt, 24, 0, out, sizeof(out));
        EXPECT_EQ(std::string(out), "7537f803ae367128ca458204bde7caf81e97ed2683267232") << scheme;
        // The user field has its length at 36 and offset at 40; the name is UTF-16LE, case kept as
        // sent.
        const uint32_t userLength = Le32(type3, 36) & 0xFFFF, userAt = Le32(type3, 40);
        EXPECT_EQ(type3.substr(userAt, userLength), std::string("U\0s\0e\0r\0", 8));
        // The authenticate message goes once; then the negotiate message stands again.
        EXPECT_EQ(Decode64(Take().substr(prefix.size())), negotiate);
    }
}

TEST_F(WebGetAuthenticateTest, NtlmDomainAndRepeatedChallenge) {
    WebGetAuthenticate_SetCredentials(auth, "DOM/user", "pw");
    int32_t error = -1;
    std::string header;
    ASSERT_EQ(Answer("WWW-Authenticate: NTLM\r\n", &error, &header), 1);
    // Skips "NTLM " (five characters) before decoding.
    const std::string negotiate = Decode64(header.substr(5));
    // The domain DOM is split off DOM/user and appended after the 32-byte header, making 35 bytes.
    ASSERT_EQ(negotiate.size(), 35u);
    // An extra flag bit, 0x1000, joins the defaults once a domain is given.
    EXPECT_EQ(Le32(negotiate, 12), 0x88205u | 0x1000u);
    // Length and maximum length are both 3, the size of "DOM", at offset 32.
    EXPECT_EQ(Le32(negotiate, 16), 3u | 3u << 16);
    EXPECT_EQ(Le32(negotiate, 20), 32u);
    EXPECT_EQ(negotiate.substr(32), "DOM");
    const std::string type2 = "WWW-Authenticate: NTLM " + Encode64(ChallengeMessage("abcdefgh")) + "\r\n";
    ASSERT_EQ(Answer(type2, &error, &header), 1);
    // The server challenges again right after the answer: the answer failed. The user is asked
    // rather than the same answer sent forever.
    EXPECT_EQ(Answer(type2, &error), 0);
    EXPECT_EQ(error, 0);
    Pump();
    ASSERT_EQ(g_prompts.size(), 1u);
    // The prompt carries the credentials that failed, domain included.
    EXPECT_NE(g_prompts[0].find("username=DOM/user;password=pw;"), std::string::npos);
}

TEST_F(WebGetAuthenticateTest, HostChangeForgetsEverything) {
    WebGetAuthenticate_SetCredentials(auth, "user", "pw");
    int32_t error = -1;
    std::string header;
    ASSERT_EQ(Answer("WWW-Authenticate: NTLM\r\n", &error, &header), 1);
    // The host is compared without regard to case, so the state and the header survive.
    WebGetAuthenticate_SetHost(auth, "EXAMPLE.test"); // same host
    EXPECT_EQ(WebGetAuthenticate_IsNTLM(auth), 1);
    EXPECT_EQ(Take(), header);
    // A different host drops the NTLM state and the standing header.
    WebGetAuthenticate_SetHost(auth, "other.test");
    EXPECT_EQ(WebGetAuthenticate_IsNTLM(auth), 0);
    EXPECT_EQ(Take(), "");
    // A fresh Basic challenge then asks the user about the new host.
    EXPECT_EQ(Answer("WWW-Authenticate: Basic realm=r\r\n", &error), 0);
    Pump();
    ASSERT_EQ(g_prompts.size(), 1u);
    // host= is followed directly by other.test and then realm=r.
    EXPECT_EQ(g_prompts[0].find("host=other.test;realm=r;"), g_prompts[0].find("host="));
}

} // namespace
