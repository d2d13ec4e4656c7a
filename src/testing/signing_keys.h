// Signing keys and a signature made with OpenSSL's command line, for the tests of signed
// manifests. Test keys only: no shipped build trusts them. Key A is also the end-to-end tests'
// key (tests/e2e/keys).
#pragma once

#include <string_view>

namespace kestrun::testing {

// Key A: PKCS #8 as "openssl genpkey" writes it, the same key as SEC 1, and its public key.
inline constexpr std::string_view KEY_A_PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHZs+Q6oMJ5ajVawQ\n"
    "JzKWF3WNkNIl4ORCfklC9iy0ZJ+hRANCAAT+hjKh9nngoLn4Ot87HWiQ0cOo6yES\n"
    "ZWpQ8yZs48pOD8rQXFSaPWJzONiyZpzKww6CMl2VPEF4tQODMt8y9O5P\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view KEY_A_SEC1_PEM =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIB2bPkOqDCeWo1WsECcylhd1jZDSJeDkQn5JQvYstGSfoAoGCCqGSM49\n"
    "AwEHoUQDQgAE/oYyofZ54KC5+DrfOx1okNHDqOshEmVqUPMmbOPKTg/K0FxUmj1i\n"
    "czjYsmacysMOgjJdlTxBeLUDgzLfMvTuTw==\n"
    "-----END EC PRIVATE KEY-----\n";
inline constexpr std::string_view KEY_A_PUBLIC =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE/oYyofZ54KC5+DrfOx1okNHDqOshEmVqUPMmbOPKTg/K0FxUmj1i"
    "czjYsmacysMOgjJdlTxBeLUDgzLfMvTuTw==";
inline constexpr std::string_view KEY_A_ID = "3746e25a001087ce";

// Key B: another P-256 key.
inline constexpr std::string_view KEY_B_PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgaxX3iD4+wTGIMJVF\n"
    "l374zKL8+q/db+StGr8y0Uyy+7+hRANCAAQSNZqUnDtgza1zKy7s2DswtPjCPAho\n"
    "Z8BGd1IJyJJFZ61N7/gkE5M5cH4O8erJmrEL51OcsAsip8NhwoGmj+6v\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view KEY_B_PUBLIC =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEjWalJw7YM2tcysu7Ng7MLT4wjwIaGfARndSCciSRWetTe/4JBOT"
    "OXB+DvHqyZqxC+dTnLALIqfDYcKBpo/urw==";
inline constexpr std::string_view KEY_B_ID = "05b9a2194c44474a";

// Key A encrypted with a pass phrase, and a P-384 key: neither is a key sign() takes.
inline constexpr std::string_view ENCRYPTED_PEM =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjmruAeLtEQDAICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEBCCtXIruUwCn03NEQeu4BcEgZCv\n"
    "qLoAmrX670kY5yqUs10/FMmwlDX1YXjIckqwlwPAfxIicTahu4Vs7wQRnqdAHaUj\n"
    "IwAq3OWsVUqHsEEoJKxpDE3rylW/XuPnoWzI8+3/gdBZOe8LwOkNekdFJIfoSNTu\n"
    "6NSJUAujzDK1U46h1sNJb68F9jBBaCpde9aQLr0+4vWEj5LqDY6cs+eTiwX4Ji0=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";
inline constexpr std::string_view P384_PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDCVcCRLSdU/VQtg+p2q\n"
    "wRv4awqB2QhoHVq+xiiPEBtX2rHhcYMocYkReN9Dg7GvlPKhZANiAARhhaFhVlHe\n"
    "/Es2/8LLfbKN3UYYXnRccI20SDpI0TGk9cb4IivkwXXkyxA0Q+xfPxW2kwA8goLi\n"
    "QeBZiaDasZJIKm6SGMRhhon4q9Pu536kqeIaTRtDV2D0CKUpcp8s4IQ=\n"
    "-----END PRIVATE KEY-----\n";

// Key A's signature (r then s, Base64) of SIGNED_TEXT, made by "openssl dgst -sha256 -sign".
inline constexpr std::string_view SIGNED_TEXT = "{\"schema\":1}\n";
inline constexpr std::string_view SIGNATURE_BY_A =
    "amXIHNvieBup/zP9OX7gKMEl36D5RbgMxNo7LJd0KPdlgxTb5gQaqLeGmEicEZdPcxACyrK5j5wtNSpaNUKMVA==";

}  // namespace kestrun::testing
