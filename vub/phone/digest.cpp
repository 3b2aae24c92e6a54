#include "vub/phone/digest.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "framework/log.h"
#include "framework/md5.h"
#include "vub/core/debug.h"
#include "vub/core/krandom.h"

namespace {

const char* nz(const char* s) {
    return s ? s : "";
}

void update(MD5Context& ctx, const char* s) {
    MD5Update(&ctx, nz(s), std::strlen(nz(s)));
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

char* dup(const std::string& s) {
    return osip_strdup(s.c_str());
}

}  // namespace

void CvtHex(const unsigned char bin[16], HASHHEX hex) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        hex[2 * i] = digits[(bin[i] >> 4) & 0xF];
        hex[2 * i + 1] = digits[bin[i] & 0xF];
    }
    hex[32] = '\0';
}

void DigestCalcHA1(const char* alg, const char* user, const char* realm, const char* password,
                   const char* nonce, const char* cnonce, HASHHEX sessionKey) {
    MD5Context ctx;
    unsigned char ha1[16];
    MD5Init(&ctx);
    update(ctx, user);
    update(ctx, ":");
    update(ctx, realm);
    update(ctx, ":");
    update(ctx, password);
    MD5Final(ha1, &ctx);
    if (alg && strcasecmp(alg, "md5-sess") == 0) {
        MD5Init(&ctx);
        MD5Update(&ctx, ha1, sizeof ha1);
        update(ctx, ":");
        update(ctx, nonce);
        update(ctx, ":");
        update(ctx, cnonce);
        MD5Final(ha1, &ctx);
    }
    CvtHex(ha1, sessionKey);
}

void DigestCalcResponse(const HASHHEX ha1, const char* nonce, const char* nonceCount,
                        const char* cnonce, const char* qop, const char* method,
                        const char* digestUri, const HASHHEX hEntity, HASHHEX response) {
    MD5Context ctx;
    unsigned char bin[16];
    HASHHEX ha2hex;
    MD5Init(&ctx);
    update(ctx, method);
    update(ctx, ":");
    update(ctx, digestUri);
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        update(ctx, ":");
        update(ctx, hEntity);
    }
    MD5Final(bin, &ctx);
    CvtHex(bin, ha2hex);

    MD5Init(&ctx);
    update(ctx, ha1);
    update(ctx, ":");
    update(ctx, nonce);
    update(ctx, ":");
    if (qop && *qop) {
        update(ctx, nonceCount);
        update(ctx, ":");
        update(ctx, cnonce);
        update(ctx, ":");
        update(ctx, qop);
        update(ctx, ":");
    }
    update(ctx, ha2hex);
    MD5Final(bin, &ctx);
    CvtHex(bin, response);
}

std::string unq(const char* text) {
    if (!text) return {};
    const char* q = std::strchr(text, '"');
    if (!q) return text;
    const char* start = q + 1;
    const char* stop = std::strchr(start, '"');
    return stop ? std::string(start, stop) : std::string(start);
}

std::string digest_select_qop(std::string_view qopOptions) {
    if (starts_nocase(qopOptions, "auth-int")) return "auth-int";
    if (starts_nocase(qopOptions, "auth")) return "auth";
    return {};
}

std::string digest_cnonce() {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", krandom32());
    return text;
}

int create_auth(const osip_www_authenticate_t* challenge, osip_message_t* request,
                const DigestIdentity& who, bool inCall, osip_authorization_t** credential) {
    return create_auth_with_cnonce(challenge, request, who, inCall, {}, credential);
}

int create_auth_with_cnonce(const osip_www_authenticate_t* challenge, osip_message_t* request,
                            const DigestIdentity& who, bool inCall, const std::string& cnonceIn,
                            osip_authorization_t** credential) {
    if (!challenge || !request || !credential) return -1;
    auto* ch = const_cast<osip_www_authenticate_t*>(challenge);
    const char* rawAlg = osip_www_authenticate_get_algorithm(ch);
    std::string alg = unq(rawAlg);
    std::string qop = digest_select_qop(unq(osip_www_authenticate_get_qop_options(ch)));
    std::string nonce = unq(osip_www_authenticate_get_nonce(ch));
    std::string opaque = unq(osip_www_authenticate_get_opaque(ch));
    std::string realm = unq(osip_www_authenticate_get_realm(ch));

    std::string method = nz(request->sip_method);
    std::string uri;
    if (!inCall) {
        uri = "sip:" + who.server;
    } else {
        osip_uri_t* to = request->to ? request->to->url : nullptr;
        uri = std::string("sip:") + nz(to ? to->username : nullptr) + "@" +
              nz(to ? to->host : nullptr);
    }

    std::string cnonce, nc;
    HASHHEX entity = "";
    if (!qop.empty()) {
        cnonce = cnonceIn.empty() ? digest_cnonce() : cnonceIn;
        nc = "00000001";
        if (qop == "auth-int") {
            // The body is hashed over its recorded length: a body with zero bytes in it is
            // covered whole.
            osip_body_t* body = nullptr;
            unsigned char bin[16];
            if (osip_message_get_body(request, 0, &body) >= 0 && body && body->body)
                MD5(body->body, body->length, bin);
            else
                MD5("", 0, bin);
            CvtHex(bin, entity);
        }
    }

    HASHHEX ha1, response;
    DigestCalcHA1(alg.c_str(), who.login.c_str(), realm.c_str(), who.passwd.c_str(), nonce.c_str(),
                  cnonce.c_str(), ha1);
    DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), method.c_str(),
                       uri.c_str(), entity, response);

    osip_authorization_t* auth = nullptr;
    if (osip_authorization_init(&auth) != 0) return -1;
    osip_authorization_set_auth_type(auth, osip_strdup("Digest"));
    osip_authorization_set_username(auth, dup(quoted(who.login)));
    osip_authorization_set_realm(auth, dup(quoted(realm)));
    osip_authorization_set_nonce(auth, dup(quoted(nonce)));
    osip_authorization_set_uri(auth, dup(quoted(uri)));
    osip_authorization_set_response(auth, dup(quoted(response)));
    if (rawAlg) osip_authorization_set_algorithm(auth, dup(alg));
    if (!qop.empty()) {
        osip_authorization_set_message_qop(auth, dup(qop));
        osip_authorization_set_cnonce(auth, dup(quoted(cnonce)));
        osip_authorization_set_nonce_count(auth, dup(nc));
    }
    if (!opaque.empty()) osip_authorization_set_opaque(auth, dup(quoted(opaque)));
    *credential = auth;
    return 0;
}

namespace {

int add_auth(osip_list_t* list, osip_message_t* request, const DigestIdentity& who, bool inCall,
             const osip_www_authenticate_t* challenge, osip_authorization_t** kept) {
    osip_authorization_t* auth = nullptr;
    if (create_auth(challenge, request, who, inCall, &auth) != 0) {
        kdebug("create auth error!");
        return -1;
    }
    if (kept) {
        osip_authorization_t* copy = nullptr;
        if (osip_authorization_clone(auth, &copy) == 0) {
            if (*kept) osip_authorization_free(*kept);
            *kept = copy;
        }
    }
    osip_list_add(list, auth, 0);
    return 0;
}

}  // namespace

int add_www_auth(osip_message_t* request, const DigestIdentity& who, bool inCall,
                 const osip_www_authenticate_t* challenge, osip_authorization_t** kept) {
    if (!request) return -1;
    return add_auth(&request->authorizations, request, who, inCall, challenge, kept);
}

int add_proxy_auth(osip_message_t* request, const DigestIdentity& who, bool inCall,
                   const osip_www_authenticate_t* challenge, osip_authorization_t** kept) {
    if (!request) return -1;
    return add_auth(&request->proxy_authorizations, request, who, inCall, challenge, kept);
}
