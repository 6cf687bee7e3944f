// ldns is linked statically against BoringSSL (OpenSSL must never share the process with
// it). ldns's key-handling code names four functions BoringSSL lacks; it reaches them only
// when DNSSEC keys are loaded or signed with, which we never do. Two are OpenSSL 3
// names of functions BoringSSL has under their older names; engines and UI methods do
// not exist in BoringSSL, so loading a key through an engine finds none.
#include <openssl/evp.h>

extern "C" {

int EVP_PKEY_get_base_id(const EVP_PKEY* pkey) { return EVP_PKEY_base_id(pkey); }
int EVP_PKEY_get_id(const EVP_PKEY* pkey) { return EVP_PKEY_id(pkey); }
void* UI_OpenSSL(void) { return nullptr; }
EVP_PKEY* ENGINE_load_private_key(void*, const char*, void*, void*) { return nullptr; }

}  // extern "C"
