// HTTP authentication of one connection towards its server or its proxy: Basic, Digest (MD5,
// MD5-sess, qop auth and auth-int), and NTLM messages under the NTLM and Negotiate schemes, with
// the user's credentials asked through the credential broker.
#include "core/web/web_get_authenticate.h"

#include <array>

#include <cstring>

#include "core/crypto/hash.h"
#include "core/crypto/md5.h"
#include "core/formats/base64.h"
#include "core/runtime/class_family.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/web/challenge.h"
#include "core/web/ntlm.h"
#include "core/web/web_get.h"
#include "core/web/web_get_header.h"

namespace {

// Answers a server's or a proxy's authentication challenge for one connection and produces the
// header value its next request carries. WebGetAuthenticate_Authenticate reads the
// WWW-Authenticate or Proxy-Authenticate header and picks the first scheme the value begins with.
// It passes the rest of the value to the Basic, Digest or NTLM builder, which stores its result in
// HeaderValue, or in OneShot for the NTLM authenticate message. WebGetAuthenticate_GetHeader then
// hands that result out once per request. When no credentials are at hand, RaiseAuthenticate posts
// a request to the credential broker and the builder returns 0; the broker's answer comes back
// through SetCredentials, and the challenge must then be processed again. Request type, URI and
// body enter the Digest hash, so they must be set before a Digest value is built or handed out.
constexpr int32_t TextSize = WEBGET_AUTHENTICATE_TEXT_SIZE;
constexpr int32_t HeaderSize = WEBGET_AUTHENTICATE_HEADER_SIZE;
// NTLM messages travel in at most this many bytes each way.
constexpr int32_t NtlmMessageSize = 512;
// 32 hex digits of an MD5 digest plus the terminating NUL.
constexpr int32_t DigestHexSize = 33;
// 16 hex digits, made from 8 random bytes, plus the terminating NUL.
constexpr int32_t ClientNonceSize = 17;

} // namespace

// State of one side of a connection, server or proxy. Host, Realm and the proxy flag key the
// broker's entry. User, Password and Domain come from AccountName and the password the broker or
// SetCredentials supplied. The Digest fields are kept across requests so that one challenge can
// serve many of them.
struct WebGetAuthenticate {
    Class Header;
    // Made on the first NTLM or Negotiate challenge and kept until Reset or Delete. Its presence
    // is what IsNTLM reports, and it makes GetHeader treat the stored value as a new negotiate
    // message.
    NTLM* Ntlm;
    uint32_t Verbose;
    // WEBGET_AUTH_PROXY plus the flag of every scheme met so far. Scheme flags are only added
    // here, never removed, and Reset keeps them.
    uint32_t Flags;
    // Set when the broker's answer was a cancel or lacked a value. The connection reads it on
    // every step and fails the request; ClearCredentials clears it.
    uint32_t Cancel;
    uint32_t RequestType;
    // Set by SetCredentials and consumed by the next RaiseAuthenticate, so one broker answer
    // serves one build.
    uint32_t CredentialsGiven;
    char Host[TextSize];
    char RequestURI[HeaderSize];
    // Realm of the last challenge. It enters HA1 for Digest and keys the broker entry together
    // with Host.
    char Realm[TextSize];
    char AccountName[TextSize];
    char User[TextSize];
    char Password[TextSize];
    char Domain[TextSize];
    char Workstation[TextSize];
    // What GetHeader returns for every request while no OneShot value waits: Basic or Digest
    // credentials, or the NTLM negotiate message.
    char HeaderValue[HeaderSize];
    // An NTLM authenticate message, returned by the next GetHeader only and then emptied.
    char OneShot[HeaderSize];
    // The Digest challenge being answered: every request under one server nonce counts up from 1
    // with the same client nonce, and a new server nonce draws a new client nonce.
    uint32_t DigestReady;
    char Nonce[TextSize];
    char Opaque[TextSize];
    // Set when the challenge carried an opaque value, even an empty one, so that BuildDigest
    // echoes it.
    uint32_t HasOpaque;
    char Algorithm[WEBGET_AUTHENTICATE_ALGORITHM_SIZE];
    // Set when the challenge named an algorithm, so that BuildDigest repeats it and can apply
    // md5-sess.
    uint32_t HasAlgorithm;
    // Empty, "auth" or "auth-int": AuthDigest reduces the server's list to one of these.
    char Qop[16];
    char ClientNonce[ClientNonceSize];
    // Digest values handed out under the current nonce. GetHeader raises it before each build, so
    // the first request after a challenge sends nc=00000001.
    uint32_t NonceCount;
    // Hex MD5 of the request body, which enters HA2 only under qop auth-int. Create sets it to the
    // digest of no body, and SetRequestBody replaces it.
    char BodyDigest[DigestHexSize];
    // An authenticate message was built and no new handshake has begun since: a second challenge
    // message now means the answer failed, and asking the user beats answering again forever.
    uint32_t NtlmAnswered;
};

namespace {

// Deleter stored in the class header by Create, so the generic release path can free the object.
int64_t DeleteHandle(void** handle) {
    return WebGetAuthenticate_Delete(reinterpret_cast<WebGetAuthenticate**>(handle));
}

// CLASS_CHECK aborts when the pointer does not carry this class id; the pointer is returned so
// that calls can chain.
WebGetAuthenticate* Checked(WebGetAuthenticate* auth) {
    CLASS_CHECK(auth, WEBGET_AUTHENTICATE_CLASS_ID);
    return auth;
}

bool IsProxy(const WebGetAuthenticate* a) {
    return (a->Flags & WEBGET_AUTH_PROXY) != 0;
}

// Hex MD5 of a NUL-terminated string, written into a 33-byte buffer.
void Md5Hex(const char* text, char out[DigestHexSize]) {
    Hash_QuickString(&MD5_INTERFACE, text, (int32_t)strlen(text), 0, out, DigestHexSize);
}

// The digest of no body, hashed once: nearly every request has none, and each went out with its
// own hash of nothing.
const char* EmptyBodyDigest() {
    // A function-local static is initialized once, on first use, and C++ makes that initialization
    // thread-safe.
    static const std::array<char, DigestHexSize> digest = [] {
        std::array<char, DigestHexSize> out{};
        Md5Hex("", out.data());
        return out;
    }();
    return digest.data();
}

// MD5 of the parts joined by ':'.
void Md5Joined(const char* const* parts, int32_t count, char out[DigestHexSize]) {
    // Feeding the parts one after another, with ':' between them, gives the same digest as hashing
    // the joined string, without building it in a buffer. For example, parts {"u","r","p"} hash
    // "u:r:p".
    Hash* hash = nullptr;
    Hash_Create(&hash);
    Hash_SetInterface(hash, &MD5_INTERFACE);
    uint32_t done = 0;
    for (int32_t i = 0; i < count; i++) {
        if (i) Hash_Process(hash, ":", 1, &done);
        Hash_Process(hash, parts[i], (uint32_t)strlen(parts[i]), &done);
    }
    Hash_Generate(hash);
    Hash_GetString(hash, 0, out, DigestHexSize);
    Hash_Release(&hash);
}

// Builds the key under which the broker keeps credentials: a proxy object uses filter webgetproxy
// and type 1, a server object webgetserver and type 0, each with host and realm. RaiseAuthenticate
// and InvalidateCredentials both use it, so they address the same entry. The caller releases the
// dictionary.
Dictionary* KeyDictionary(WebGetAuthenticate* a) {
    Dictionary* d = nullptr;
    Dictionary_Create(&d);
    Dictionary_AddString(d, "filter", IsProxy(a) ? "webgetproxy" : "webgetserver", nullptr);
    Dictionary_AddInt32(d, "type", IsProxy(a) ? 1 : 0, nullptr);
    Dictionary_AddString(d, "host", a->Host, nullptr);
    Dictionary_AddString(d, "realm", a->Realm, nullptr);
    return d;
}

// Forgets the Digest challenge. GetHeader stops rebuilding Digest values, and the next challenge
// draws a fresh client nonce because ClientNonce is empty.
void ClearDigest(WebGetAuthenticate* a) {
    a->DigestReady = 0;
    a->Nonce[0] = 0;
    a->Opaque[0] = 0;
    a->HasOpaque = 0;
    a->Algorithm[0] = 0;
    a->HasAlgorithm = 0;
    a->Qop[0] = 0;
    a->ClientNonce[0] = 0;
    a->NonceCount = 0;
}

// A parameter of the challenge that must fit its buffer whole: a cut nonce or realm could only
// produce answers the server refuses. 1 found, 0 absent, -1 too long.
int32_t Parameter(const char* text, const char* name, char* value, int32_t capacity) {
    // The value is first extracted into a header-sized buffer so that its full length can be
    // judged. With the 16-byte stale buffer, 15 characters fit and 16 give -1 with an empty value.
    char wide[HeaderSize];
    if (!WebGet_HeaderValueExtractParameter(text, name, wide, sizeof(wide))) {
        value[0] = 0;
        return 0;
    }
    if ((int32_t)strlen(wide) >= capacity) {
        value[0] = 0;
        return -1;
    }
    String_CopyLength(value, wide, capacity);
    return 1;
}

// The Digest value for the request set last, under nonce count nc.
void BuildDigest(WebGetAuthenticate* a, uint32_t nc, char* out, int32_t capacity) {
    // ha1 is overwritten in place when md5-sess applies.
    char ha1[DigestHexSize], ha2[DigestHexSize], response[DigestHexSize];
    // HA1 = MD5(user:realm:password).
    const char* first[] = {a->User, a->Realm, a->Password};
    Md5Joined(first, 3, ha1);
    // String_CompareWithoutCase is nonzero on a match. Under md5-sess, HA1 is hashed again with
    // the server and client nonces, so it changes with every nonce even when the password does
    // not.
    if (a->HasAlgorithm && String_CompareWithoutCase(a->Algorithm, "md5-sess")) {
        const char* sess[] = {ha1, a->Nonce, a->ClientNonce};
        Md5Joined(sess, 3, ha1);
    }
    char method[32];
    // The method name comes from the request type and is upper-cased before it enters HA2.
    String_CopyLength(method, WebGet_TranslateRequestType((int32_t)a->RequestType), sizeof(method));
    String_Upper(method);
    // String_Compare is nonzero on equality, so integrity holds only for qop auth-int. HA2 then
    // covers method, URI and body digest; otherwise it covers method and URI only.
    const bool integrity = String_Compare(a->Qop, "auth-int") != 0;
    if (integrity) {
        const char* second[] = {method, a->RequestURI, a->BodyDigest};
        Md5Joined(second, 3, ha2);
    } else {
        const char* second[] = {method, a->RequestURI};
        Md5Joined(second, 2, ha2);
    }
    char count[9];
    // The count is printed as eight lower-case hex digits: 1 prints as 00000001 and 26 as
    // 0000001a.
    String_Print(count, sizeof(count), "%08x", nc);
    // With a qop, the response also binds the count and the client nonce:
    // MD5(HA1:nonce:nc:cnonce:qop:HA2). Without a qop it is MD5(HA1:nonce:HA2).
    if (a->Qop[0]) {
        const char* all[] = {ha1, a->Nonce, count, a->ClientNonce, a->Qop, ha2};
        Md5Joined(all, 6, response);
    } else {
        const char* all[] = {ha1, a->Nonce, ha2};
        Md5Joined(all, 3, response);
    }
    // The fields go out in a fixed order. Each optional part starts with a blank and ends with a
    // comma, so the value always ends with the response field or with opaque.
    String_Print(out, capacity, "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\",", a->User, a->Realm,
                 a->Nonce, a->RequestURI);
    // Room for one TextSize field plus its name and quoting.
    char part[TextSize + 64];
    if (a->HasAlgorithm) {
        String_Print(part, sizeof(part), " algorithm=%s,", a->Algorithm);
        String_CatLength(out, part, capacity);
    }
    if (a->Qop[0]) {
        String_Print(part, sizeof(part), " qop=\"%s\", nc=%s, cnonce=\"%s\",", a->Qop, count, a->ClientNonce);
        String_CatLength(out, part, capacity);
    }
    String_Print(part, sizeof(part), " response=\"%s\"", response);
    String_CatLength(out, part, capacity);
    if (a->HasOpaque) {
        String_Print(part, sizeof(part), ", opaque=\"%s\"", a->Opaque);
        String_CatLength(out, part, capacity);
    }
}

// Logs the reason at debug level, stores the error code and returns 0, so a builder can fail in
// one statement.
int64_t Fail(int32_t* error, int32_t code, const char* why, const char* detail) {
    Log_Print(LOG_LEVEL_DEBUG, "WebGetAuthenticate: %s (%s)", why, detail);
    *error = code;
    return 0;
}

// Basic: the realm is read only to key the broker entry; a realm too long for its buffer leaves it
// empty. Returns 0 while credentials are still being asked for.
int64_t AuthBasic(WebGetAuthenticate* a, const char* text) {
    Parameter(text, "realm", a->Realm, sizeof(a->Realm));
    if (!WebGetAuthenticate_RaiseAuthenticate(a)) return 0;
    char plain[TextSize * 2 + 2];
    // user:password, so alice and secret become "alice:secret" before Base64.
    String_Print(plain, sizeof(plain), "%s:%s", a->User, a->Password);
    char encoded[HeaderSize];
    uint32_t written = 0;
    Base64_Encode(plain, (int32_t)strlen(plain), encoded, sizeof(encoded), &written);
    // The clear text is wiped once it is encoded.
    memset(plain, 0, sizeof(plain));
    String_Print(a->HeaderValue, sizeof(a->HeaderValue), "Basic %s", encoded);
    return 1;
}

// Every parameter is read into locals and checked before anything is stored, so a refused
// challenge leaves the stored nonce, client nonce and count as they were.
int64_t AuthDigest(WebGetAuthenticate* a, const char* text, int32_t* error) {
    char realm[TextSize], nonce[TextSize], opaque[TextSize], algorithm[WEBGET_AUTHENTICATE_ALGORITHM_SIZE];
    char qop[TextSize], domain[TextSize], stale[16];
    const int32_t hasRealm = Parameter(text, "realm", realm, sizeof(realm));
    const int32_t hasNonce = Parameter(text, "nonce", nonce, sizeof(nonce));
    const int32_t hasOpaque = Parameter(text, "opaque", opaque, sizeof(opaque));
    const int32_t hasAlgorithm = Parameter(text, "algorithm", algorithm, sizeof(algorithm));
    const int32_t hasQop = Parameter(text, "qop", qop, sizeof(qop));
    Parameter(text, "domain", domain, sizeof(domain));
    Parameter(text, "stale", stale, sizeof(stale));
    // A field too long for its buffer refuses the whole challenge; an answer built on a shortened
    // value could not match the server's.
    if (hasRealm < 0 || hasNonce < 0 || hasOpaque < 0 || hasAlgorithm < 0 || hasQop < 0)
        return Fail(error, WEBGET_ERROR_AUTH_NOT_SUPPORTED, "Digest challenge field too long", a->Host);
    // A nonce must be present and non-empty.
    if (hasNonce == 0 || !nonce[0]) return Fail(error, WEBGET_ERROR_AUTH_NOT_SUPPORTED, "Digest challenge without nonce", a->Host);
    // An absent algorithm means plain MD5. Any named value other than md5 or md5-sess, in any
    // case, is refused.
    if (hasAlgorithm && !String_CompareWithoutCase(algorithm, "md5") &&
        !String_CompareWithoutCase(algorithm, "md5-sess"))
        return Fail(error, WEBGET_ERROR_AUTH_NOT_SUPPORTED, "Digest algorithm not supported", algorithm);
    String_CopyLength(a->Realm, realm, sizeof(a->Realm));
    // String_Compare is nonzero on equality, so this branch runs when the nonce differs from the
    // stored one or when no client nonce exists yet.
    if (!String_Compare(a->Nonce, nonce) || !a->ClientNonce[0]) {
        // A new server nonce: a new client nonce, and the count starts again.
        uint8_t random[8];
        // 8 random bytes give 16 hex digits, filling ClientNonce.
        Memory_CryptFill(random, sizeof(random));
        Hash_ConvertDigestToString(random, sizeof(random), 0, a->ClientNonce, sizeof(a->ClientNonce));
        // Set to 0 so that the next GetHeader raises it to 1.
        a->NonceCount = 0;
    }
    String_CopyLength(a->Nonce, nonce, sizeof(a->Nonce));
    String_CopyLength(a->Opaque, opaque, sizeof(a->Opaque));
    a->HasOpaque = hasOpaque > 0;
    String_CopyLength(a->Algorithm, algorithm, sizeof(a->Algorithm));
    a->HasAlgorithm = hasAlgorithm > 0;
    a->Qop[0] = 0;
    // Only the start of the list is compared: "auth-int,auth" gives auth-int, but "auth,auth-int"
    // gives auth.
    if (hasQop > 0) String_CopyLength(a->Qop, String_CompareBeginningWithoutCase(qop, "auth-int") ? "auth-int" : "auth", sizeof(a->Qop));
    // A stale nonce says the credentials were right: answer again without asking.
    const bool staleOnly = String_CompareWithoutCase(stale, "true") && a->DigestReady && a->User[0];
    // Without credentials at hand, the broker is asked and 0 returned. The nonce and client nonce
    // stored above remain, so the repeated challenge keeps the same client nonce and count.
    if (!staleOnly && !WebGetAuthenticate_RaiseAuthenticate(a)) return 0;
    a->DigestReady = 1;
    // A value for count NonceCount+1 is built now. GetHeader raises NonceCount and rebuilds with
    // that same count, taking in any URI or body set in between.
    BuildDigest(a, a->NonceCount + 1, a->HeaderValue, sizeof(a->HeaderValue));
    return 1;
}

} // namespace

CLASS_BASICS(WebGetAuthenticate, WebGetAuthenticate, WEBGET_AUTHENTICATE_CLASS_ID)

int64_t WebGetAuthenticate_Create(WebGetAuthenticate** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // Zeroed memory leaves every string empty, every counter 0 and Ntlm null.
    WebGetAuthenticate* a = static_cast<WebGetAuthenticate*>(Memory_AllocZero(sizeof(WebGetAuthenticate)));
    a->Header.ClassId = WEBGET_AUTHENTICATE_CLASS_ID;
    a->Header.RefCount = 1;
    a->Header.Delete = DeleteHandle;
    Class_GenerateInstanceIdReal(a);
    // BodyDigest must hold the digest of no body, not an empty string, so that an auth-int answer
    // hashes an empty body when SetRequestBody was never called.
    String_CopyLength(a->BodyDigest, EmptyBodyDigest(), sizeof(a->BodyDigest));
    *handle = a;
    return 1;
}

int64_t WebGetAuthenticate_Delete(WebGetAuthenticate** handle) {
    ASSERT_POINTER(handle);
    WebGetAuthenticate* a = Checked(*handle);
    *handle = nullptr;
    // The NTLM object is released before the wipe, which would otherwise lose the pointer.
    if (a->Ntlm) NTLM_Release(&a->Ntlm);
    // Secrets do not linger in freed memory.
    memset(a, 0, sizeof(WebGetAuthenticate));
    Memory_Free(a, sizeof(WebGetAuthenticate));
    return 1;
}

int64_t WebGetAuthenticate_SetProxy(WebGetAuthenticate* auth, uint32_t flag) {
    Checked(auth);
    // Only 1 turns proxy mode on; any other value, not just 0, turns it off.
    if (flag == 1)
        auth->Flags |= WEBGET_AUTH_PROXY;
    else
        auth->Flags &= ~(uint32_t)WEBGET_AUTH_PROXY;
    return 1;
}

int64_t WebGetAuthenticate_GetProxy(WebGetAuthenticate* auth, uint32_t* flag) {
    ASSERT_POINTER(flag);
    *flag = IsProxy(Checked(auth)) ? 1 : 0;
    return 1;
}

int64_t WebGetAuthenticate_SetHost(WebGetAuthenticate* auth, const char* host) {
    Checked(auth);
    ASSERT_POINTER(host);
    // A different host, compared without case, first resets everything, because challenge,
    // credentials and NTLM state belong to one host. Reset also empties Host, which is set right
    // after.
    if (!String_CompareWithoutCase(auth->Host, host)) WebGetAuthenticate_Reset(auth);
    String_CopyLength(auth->Host, host, sizeof(auth->Host));
    return 1;
}

int64_t WebGetAuthenticate_GetHost(WebGetAuthenticate* auth, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    String_CopyLength(buffer, Checked(auth)->Host, capacity);
    return 1;
}

int64_t WebGetAuthenticate_SetRequestType(WebGetAuthenticate* auth, uint32_t type) {
    Checked(auth)->RequestType = type;
    return 1;
}

int64_t WebGetAuthenticate_GetRequestType(WebGetAuthenticate* auth, uint32_t* type) {
    ASSERT_POINTER(type);
    *type = Checked(auth)->RequestType;
    return 1;
}

int64_t WebGetAuthenticate_SetRequestURI(WebGetAuthenticate* auth, const char* uri) {
    ASSERT_POINTER(uri);
    // This URI is the one hashed into HA2 and sent as uri=, so it must match the request line.
    String_CopyLength(Checked(auth)->RequestURI, uri, sizeof(auth->RequestURI));
    return 1;
}

int64_t WebGetAuthenticate_GetRequestURI(WebGetAuthenticate* auth, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    String_CopyLength(buffer, Checked(auth)->RequestURI, capacity);
    return 1;
}

int64_t WebGetAuthenticate_SetRequestBody(WebGetAuthenticate* auth, const void* data, uint32_t length) {
    Checked(auth);
    // Null data or zero length take the cached digest of no body. Otherwise the body's MD5 is
    // computed now, so it must be set before GetHeader builds a Digest value.
    if (!data || length == 0)
        String_CopyLength(auth->BodyDigest, EmptyBodyDigest(), sizeof(auth->BodyDigest));
    else
        Hash_QuickString(&MD5_INTERFACE, data, (int32_t)length, 0, auth->BodyDigest, sizeof(auth->BodyDigest));
    return 1;
}

int64_t WebGetAuthenticate_SetVerbose(WebGetAuthenticate* auth, uint32_t flag) {
    Checked(auth)->Verbose = flag;
    return 1;
}

int64_t WebGetAuthenticate_GetVerbose(WebGetAuthenticate* auth, uint32_t* flag) {
    ASSERT_POINTER(flag);
    *flag = Checked(auth)->Verbose;
    return 1;
}

int64_t WebGetAuthenticate_GetFlags(WebGetAuthenticate* auth, uint32_t* flags) {
    ASSERT_POINTER(flags);
    *flags = Checked(auth)->Flags;
    return 1;
}

int64_t WebGetAuthenticate_SetCredentials(WebGetAuthenticate* auth, const char* account, const char* password) {
    Checked(auth);
    // Null account or password mean empty. The flag makes the next RaiseAuthenticate take these
    // values instead of asking the broker.
    String_CopyLength(auth->AccountName, account ? account : "", sizeof(auth->AccountName));
    String_CopyLength(auth->Password, password ? password : "", sizeof(auth->Password));
    auth->CredentialsGiven = 1;
    return 1;
}

int64_t WebGetAuthenticate_SetCancel(WebGetAuthenticate* auth, uint32_t flag) {
    Checked(auth)->Cancel = flag;
    return 1;
}

int64_t WebGetAuthenticate_GetCancel(WebGetAuthenticate* auth, uint32_t* flag) {
    ASSERT_POINTER(flag);
    *flag = Checked(auth)->Cancel;
    return 1;
}

int64_t WebGetAuthenticate_RaiseAuthenticate(WebGetAuthenticate* auth) {
    // Returns 1 when credentials are at hand for one build and 0 when the broker was asked; every
    // builder returns 0 at once in the second case.
    WebGetAuthenticate* a = Checked(auth);
    if (a->CredentialsGiven) {
        a->CredentialsGiven = 0;
        const char* split = nullptr;
        // The first '/' or '\' splits the account: "CORP\alice" gives Domain CORP and User alice.
        // length+1 copies the domain's characters plus the NUL, capped at TextSize.
        String_FindFirstChar(a->AccountName, "/\\", &split);
        if (split) {
            const int32_t length = (int32_t)(split - a->AccountName);
            String_CopyLength(a->Domain, a->AccountName, length + 1 < TextSize ? length + 1 : TextSize);
            String_CopyLength(a->User, split + 1, sizeof(a->User));
        } else {
            a->Domain[0] = 0;
            String_CopyLength(a->User, a->AccountName, sizeof(a->User));
        }
        return 1;
    }
    // The request carries the current account and password as defaults. The instance id lets the
    // answering notification be matched back to this object.
    Dictionary* request = KeyDictionary(a);
    Dictionary_AddString(request, "username", a->AccountName, nullptr);
    Dictionary_AddString(request, "password", a->Password, nullptr);
    Challenge_Request(request, a->Header.InstanceId);
    Dictionary_Release(&request);
    return 0;
}

int64_t WebGetAuthenticate_AuthNTLM(WebGetAuthenticate* auth, const char* scheme, const char* text, int32_t* error,
                                    int32_t*) {
    // Drives the NTLM exchange under the given scheme name, NTLM or Negotiate. The scheme name and
    // a blank prefix every value built here.
    WebGetAuthenticate* a = Checked(auth);
    char* header = static_cast<char*>(Memory_Alloc(HeaderSize));
    String_Print(header, HeaderSize, "%s ", scheme);
    const int32_t prefix = (int32_t)strlen(header);
    // The NTLM object is made on first use and stays until Reset or Delete, so the challenge step
    // uses the same object as the negotiate step.
    if (!a->Ntlm) NTLM_Create(&a->Ntlm);
    uint8_t bytes[NtlmMessageSize + 1];
    int64_t result = 0;
    // A value that begins with a printable byte is taken as the server's challenge message. An
    // empty value, or any value once an answer has gone out, starts a new handshake instead.
    if ((uint8_t)text[0] >= 32 && !a->NtlmAnswered) {
        // The server's challenge message: answered with the credentials the negotiate message
        // went out with.
        uint32_t length = 0;
        NTLMResponse2* challenge = nullptr;
        NTLMRequest3* answer = nullptr;
        // Base64 of at most 512 bytes takes at most 684 characters (512/3*4+4 in integer
        // arithmetic). Anything longer is refused before decoding.
        if (strlen(text) > (size_t)(NtlmMessageSize / 3 * 4 + 4) ||
            !Base64_Decode(text, -1, bytes, sizeof(bytes), &length) ||
            !NTLM_Response2Create(a->Ntlm, bytes, (int32_t)length, &challenge)) {
            Fail(error, WEBGET_ERROR_AUTH_NOT_SUPPORTED, "NTLM challenge message not understood", a->Host);
        } else {
            if (a->Verbose) NTLM_Response2Print(a->Ntlm, challenge);
            if (!NTLM_Request3Create(a->Ntlm, challenge, a->User, a->Password, &answer)) {
                Fail(error, WEBGET_ERROR_AUTH_NOT_SUPPORTED, "NTLM authenticate message not built", a->Host);
            } else {
                const int64_t size = NTLM_Request3GetBuffer(a->Ntlm, answer, bytes, NtlmMessageSize);
                uint32_t written = 0;
                Base64_Encode(bytes, (int32_t)size, header + prefix, HeaderSize - prefix, &written);
                // The authenticate message goes to OneShot, not HeaderValue, so it is sent once;
                // the request after it sends the negotiate message again.
                String_CopyLength(a->OneShot, header, sizeof(a->OneShot));
                a->NtlmAnswered = 1;
                result = 1;
            }
            // Both message objects are deleted whether or not the answer was built.
            NTLM_Request3Delete(a->Ntlm, &answer);
            NTLM_Response2Delete(a->Ntlm, &challenge);
        }
    } else if (WebGetAuthenticate_RaiseAuthenticate(a)) {
        // A fresh negotiate message: the answered flag is cleared so that the coming challenge
        // gets answered.
        a->NtlmAnswered = 0;
        NTLMRequest1* negotiate = nullptr;
        NTLM_Request1Create(a->Ntlm, a->Domain, a->Workstation, &negotiate);
        const int64_t size = NTLM_Request1GetBuffer(a->Ntlm, negotiate, bytes, NtlmMessageSize);
        NTLM_Request1Delete(a->Ntlm, &negotiate);
        uint32_t written = 0;
        Base64_Encode(bytes, (int32_t)size, header + prefix, HeaderSize - prefix, &written);
        String_CopyLength(a->HeaderValue, header, sizeof(a->HeaderValue));
        result = 1;
    }
    // Message bytes are wiped before the buffer goes out of scope.
    memset(bytes, 0, sizeof(bytes));
    Memory_Free(header, HeaderSize);
    return result;
}

int64_t WebGetAuthenticate_Authenticate(WebGetAuthenticate* auth, const char* headers, int32_t* error,
                                        int32_t* errorEx) {
    // error and errorEx are set to 0 first, so they read 0 on success. Returns 1 when a header
    // value is ready, and 0 on failure or while the broker is asked.
    WebGetAuthenticate* a = Checked(auth);
    ASSERT_POINTER(headers);
    ASSERT_POINTER(error);
    ASSERT_POINTER(errorEx);
    *error = 0;
    *errorEx = 0;
    char* value = static_cast<char*>(Memory_Alloc(HeaderSize));
    int64_t result = 0;
    // The proxy flag selects which challenge header is read.
    const char* name = IsProxy(a) ? "Proxy-Authenticate" : "WWW-Authenticate";
    if (!WebGet_HeaderGetByName(headers, name, value, HeaderSize)) {
        *error = WEBGET_ERROR_AUTH_HEADER_NOT_FOUND;
    } else {
        struct Scheme {
            const char* Name;
            uint32_t Flag;
        };
        // Schemes are tried in this order by prefix, ignoring case, and the first match wins.
        constexpr Scheme schemes[] = {{"Basic", WEBGET_AUTH_BASIC},
                                      {"Digest", WEBGET_AUTH_DIGEST},
                                      {"NTLM", WEBGET_AUTH_NTLM},
                                      {"Negotiate", WEBGET_AUTH_NEGOTIATE}};
        const Scheme* chosen = nullptr;
        for (const Scheme& s : schemes)
            if (!chosen && String_CompareBeginningWithoutCase(value, s.Name)) chosen = &s;
        if (!chosen) {
            Fail(error, WEBGET_ERROR_AUTH_NOT_SUPPORTED, "Authentication scheme not supported", value);
        } else {
            // The scheme's flag is added to Flags and stays there.
            a->Flags |= chosen->Flag;
            // The text after the scheme name and its blanks.
            const char* rest = value + strlen(chosen->Name);
            while (*rest == ' ' || *rest == '\t') rest++;
            if (chosen->Flag == WEBGET_AUTH_BASIC) {
                // Leaving Digest stops GetHeader from rebuilding a Digest value over the new one;
                // NTLM below does the same.
                a->DigestReady = 0;
                result = AuthBasic(a, rest);
            } else if (chosen->Flag == WEBGET_AUTH_DIGEST) {
                result = AuthDigest(a, rest, error);
            } else {
                a->DigestReady = 0;
                result = WebGetAuthenticate_AuthNTLM(a, chosen->Name, rest, error, errorEx);
            }
        }
    }
    Memory_Free(value, HeaderSize);
    return result;
}

int64_t WebGetAuthenticate_GetHeader(WebGetAuthenticate* auth, char* buffer, int32_t capacity) {
    // Returns the value for the next request. A waiting NTLM authenticate message goes first, and
    // only once. Otherwise the stored value goes out, rebuilt under the next count when Digest is
    // active: after a challenge, the first call sends nc=00000001 and the second 00000002.
    WebGetAuthenticate* a = Checked(auth);
    ASSERT_POINTER(buffer);
    if (a->OneShot[0]) {
        String_CopyLength(buffer, a->OneShot, capacity);
        a->OneShot[0] = 0;
        return 1;
    }
    if (a->DigestReady) {
        a->NonceCount++;
        BuildDigest(a, a->NonceCount, a->HeaderValue, sizeof(a->HeaderValue));
    }
    // The negotiate message going out again begins a new handshake.
    if (a->Ntlm) a->NtlmAnswered = 0;
    String_CopyLength(buffer, a->HeaderValue, capacity);
    return 1;
}

int64_t WebGetAuthenticate_IsNTLM(WebGetAuthenticate* auth) {
    return Checked(auth)->Ntlm != nullptr;
}

// Asks the broker to drop its entry under this object's key and returns the broker's result.
int64_t WebGetAuthenticate_InvalidateCredentials(WebGetAuthenticate* auth) {
    Dictionary* request = KeyDictionary(Checked(auth));
    const int64_t found = Challenge_ResponseInvalidate(request);
    Dictionary_Release(&request);
    return found;
}

int64_t WebGetAuthenticate_ClearCredentials(WebGetAuthenticate* auth) {
    // User and Password are zeroed whole, not just emptied. AccountName stays, so it is offered
    // again as the default in the next broker request.
    WebGetAuthenticate* a = Checked(auth);
    memset(a->User, 0, sizeof(a->User));
    memset(a->Password, 0, sizeof(a->Password));
    a->Domain[0] = 0;
    a->Workstation[0] = 0;
    a->CredentialsGiven = 0;
    a->Cancel = 0;
    return 1;
}

int64_t WebGetAuthenticate_Reset(WebGetAuthenticate* auth) {
    // Forgets host, request, challenge and NTLM state, then the credentials. Flags, Verbose,
    // AccountName and BodyDigest survive.
    WebGetAuthenticate* a = Checked(auth);
    a->RequestType = 0;
    a->Host[0] = 0;
    a->RequestURI[0] = 0;
    a->Realm[0] = 0;
    a->HeaderValue[0] = 0;
    a->OneShot[0] = 0;
    ClearDigest(a);
    a->NtlmAnswered = 0;
    if (a->Ntlm) NTLM_Release(&a->Ntlm);
    return WebGetAuthenticate_ClearCredentials(a);
}
