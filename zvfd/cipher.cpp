/*
 * Implements the repository's sealers over OpenSSL and zvcrypto, with HMAC and HKDF key derivation
 * and cipher-word handling. derive_keys reads the key file and turns it into per-purpose
 * HMAC-SHA256 keys, and make_sealer builds an AesGcm or KuznyechikCtrHmac from them, or none for
 * nocrypt. AesGcm keeps one keyed OpenSSL context per thread and direction, reused while the same
 * sealer is served, and for_object derives per-object AesGcm sealers that each thread caches.
 * Sealer::seal and Sealer::open size their output from overhead() and call the virtual seal_into
 * and open_into.
 */
#include "zvfd/cipher.h"

#include "zvfd/block_name.h"
#include "zvfd/io.h"

#include "zvcrypto/ctr.h"
#include "zvcrypto/kuznyechik.h"

#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

namespace zvfd {

namespace {

// Returns the whole 32-byte HMAC-SHA256 tag as raw bytes; derive_keys uses it as a key and, cut to
// 16 bytes, as the key id.
std::string hmac256(const std::string& key, const std::string& data) {
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Throws when OpenSSL cannot supply the bytes, so no item is sealed without a fresh random nonce
// or IV.
void random_bytes(unsigned char* out, int n) {
    if (RAND_bytes(out, n) != 1) throw Error("no random bytes for a nonce");
}

// One cipher context per thread and direction, keyed once for the sealer it last
// served: setting the key up and fetching the algorithm cost more than sealing a
// block. Sealers are told apart by a serial number, never by their address, which a
// later sealer may reuse.
std::atomic<std::uint64_t> next_sealer_serial{1};

// keyed_for holds the serial of the AesGcm whose key the context was last set up with; 0 matches
// no sealer, since serials start at 1.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::uint64_t keyed_for = 0;
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once per process; a failed fetch leaves the static null, so every later call throws
    // again.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher) throw Error("AES-256-GCM is not available");
    return cipher;
}

class AesGcm : public Sealer {
public:
    explicit AesGcm(std::string key) : key_(std::move(key)) {}
    ~AesGcm() override { OPENSSL_cleanse(key_.data(), key_.size()); }
    // 12-byte nonce plus 16-byte tag.
    std::size_t overhead() const override { return 28; }
    void seal_into(const char* plain, std::size_t n, char* out) const override {
        // A separate context from open_into's, so encrypting and decrypting on one thread do not
        // undo each other's key setup.
        thread_local CipherContext c;
        auto* o = reinterpret_cast<unsigned char*>(out);
        random_bytes(o, 12);
        int len = 0;
        // Layout of out: nonce in bytes 0 to 11, ciphertext from 12 (GCM output is as long as its
        // input), tag at 12 + n; n = 100 fills 128 bytes. The init with null cipher and key only
        // sets the new nonce on the already keyed context.
        bool ok = c.ctx && keyed(c, true) && EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, o) == 1 &&
                  EVP_EncryptUpdate(c.ctx, o + 12, &len, reinterpret_cast<const unsigned char*>(plain),
                                    static_cast<int>(n)) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, o + 12 + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + n) == 1;
        if (!ok) {
            // Forgets the key setup, so the next call on this thread keys the context anew.
            c.keyed_for = 0;
            throw Error("AES-256-GCM encryption failed");
        }
    }
    std::size_t open_into(const char* sealed, std::size_t size, char* out) const override {
        if (size < 28) throw AuthError("sealed data is too short");
        thread_local CipherContext c;
        const auto* s = reinterpret_cast<const unsigned char*>(sealed);
        const std::size_t n = size - 28;
        auto* o = reinterpret_cast<unsigned char*>(out);
        int len = 0;
        unsigned char tag[16];
        // The tag is copied out first so it can be set on the context before EVP_DecryptFinal_ex,
        // which is where a mismatch shows.
        std::copy(s + 12 + n, s + 28 + n, tag);
        bool ok = c.ctx && keyed(c, false) && EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, s) == 1 &&
                  EVP_DecryptUpdate(c.ctx, o, &len, s + 12, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, o + len, &len) == 1;
        if (!ok) throw AuthError("authentication tag does not match");
        return n;
    }

    std::shared_ptr<const Sealer> for_object(const std::string& salt) const override {
        struct Kept {
            std::uint64_t serial;
            std::string salt;
            std::shared_ptr<const Sealer> sealer;
        };
        // Matched by serial and salt, so a sealer that reuses a freed one's address never gets its
        // derived keys; past four entries the oldest, at the front, is dropped.
        thread_local std::vector<Kept> kept;  // the most recent last
        for (auto it = kept.rbegin(); it != kept.rend(); ++it)
            if (it->serial == serial_ && it->salt == salt) return it->sealer;
        // A 32-byte AES-256 key from HKDF over this sealer's key with the object's salt.
        auto sealer = std::make_shared<AesGcm>(hkdf_sha256(key_, salt, "zvfd object key aes-256-gcm", 32));
        kept.push_back({serial_, salt, sealer});
        if (kept.size() > 4) kept.erase(kept.begin());
        return sealer;
    }

private:
    bool keyed(CipherContext& c, bool encrypt) const {
        // Keying is skipped while the context still holds this sealer's key; otherwise cipher and
        // key are set without a nonce, which each seal or open supplies.
        if (c.keyed_for == serial_) return true;
        const auto* k = reinterpret_cast<const unsigned char*>(key_.data());
        const bool ok = encrypt ? EVP_EncryptInit_ex(c.ctx, aes_256_gcm(), nullptr, k, nullptr) == 1
                                : EVP_DecryptInit_ex(c.ctx, aes_256_gcm(), nullptr, k, nullptr) == 1;
        c.keyed_for = ok ? serial_ : 0;
        return ok;
    }
    std::string key_;
    // Post-increment on the shared atomic gives each sealer its own serial, also when sealers are
    // made on several threads.
    const std::uint64_t serial_ = next_sealer_serial++;
};

class KuznyechikCtrHmac : public Sealer {
public:
    KuznyechikCtrHmac(std::string key, const std::string& mac) : key_(std::move(key)), mac_(DigestKind::Sha256, mac) {}
    ~KuznyechikCtrHmac() override { OPENSSL_cleanse(key_.data(), key_.size()); }
    // 16-byte IV plus 32-byte HMAC-SHA256 tag.
    std::size_t overhead() const override { return 48; }
    void seal_into(const char* plain, std::size_t n, char* out) const override {
        auto* o = reinterpret_cast<unsigned char*>(out);
        random_bytes(o, 16);
        crypt(o, reinterpret_cast<const unsigned char*>(plain), n, o + 16);
        // The tag covers IV and ciphertext, 16 + n bytes, and is written right after them.
        mac_.compute(o, 16 + n, o + 16 + n);
    }
    std::size_t open_into(const char* sealed, std::size_t size, char* out) const override {
        if (size < 48) throw AuthError("sealed data is too short");
        const std::size_t n = size - 48;
        const auto* s = reinterpret_cast<const unsigned char*>(sealed);
        unsigned char tag[32];
        // The tag is checked, in constant time with CRYPTO_memcmp, before anything is decrypted,
        // so out is left untouched when it fails.
        mac_.compute(s, 16 + n, tag);
        if (CRYPTO_memcmp(tag, s + 16 + n, 32) != 0) throw AuthError("authentication tag does not match");
        crypt(s, s + 16, n, reinterpret_cast<unsigned char*>(out));
        return n;
    }

private:
    // Builds a fresh cipher and CTR stream per call, keyed with the 32-byte key and the item's
    // 16-byte IV; in CTR mode the same call encrypts and decrypts.
    void crypt(const unsigned char* iv, const unsigned char* in, std::size_t n, unsigned char* out) const {
        zvcrypto::kuznyechik cipher;
        zvcrypto::ctr stream(cipher);
        stream.init(reinterpret_cast<const unsigned char*>(key_.data()), 32, iv, 16);
        stream.encrypt(in, n, out);
    }
    std::string key_;
    Digest mac_;
};

}  // namespace

std::string hkdf_sha256(const std::string& key, const std::string& salt, const std::string& info,
                        std::size_t length) {
    // The HKDF algorithm is fetched once; a context is made per call and freed before any error is
    // thrown.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (!ctx) throw Error("HKDF is not available");
    // OSSL_PARAM takes non-const pointers, hence the casts and the writable digest name; length 0
    // makes OpenSSL measure the digest name up to its terminator.
    auto octets = [](const std::string& s) { return static_cast<void*>(const_cast<char*>(s.data())); };
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::string out(length, '\0');
    const bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) throw Error("HKDF derivation failed");
    return out;
}

std::string new_object_salt() {
    unsigned char salt[kObjectSaltSize];
    if (RAND_bytes(salt, sizeof salt) != 1) throw Error("no random bytes for a salt");
    return std::string(reinterpret_cast<char*>(salt), sizeof salt);
}

std::string Sealer::seal(std::string_view plain) const {
    std::string out(plain.size() + overhead(), '\0');
    seal_into(plain.data(), plain.size(), out.data());
    return out;
}

std::string Sealer::open(std::string_view sealed) const {
    // Checked before subtracting, so a short input throws instead of wrapping the size, as 20
    // bytes would under an overhead of 28.
    if (sealed.size() < overhead()) throw AuthError("sealed data is too short");
    std::string out(sealed.size() - overhead(), '\0');
    open_into(sealed.data(), sealed.size(), out.data());
    return out;
}

std::string canonical_cipher(const std::string& cipher_word) {
    // Lowercases a copy so "AES-256-GCM" matches; an empty word means nocrypt, and the error
    // quotes the word as given.
    std::string w = cipher_word;
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    if (w.empty() || w == "nocrypt") return "nocrypt";
    if (w == "aes-256-gcm" || w == "kuznyechik") return w;
    throw Error("unknown encryption '" + cipher_word + "' (known: nocrypt, aes-256-gcm, kuznyechik)");
}

Keys no_keys() {
    Keys keys;
    keys.cipher = "nocrypt";
    keys.id = std::string(16, '\0');
    return keys;
}

Keys derive_keys(const std::string& cipher_word, const std::string& key_file) {
    const std::string cipher = canonical_cipher(cipher_word);
    if (cipher == "nocrypt") return no_keys();
    if (key_file.empty()) throw Error("encryption " + cipher + " needs a key file (-k)");
    struct stat st {};
    // stat first, so that a missing file gives this message.
    if (::stat(key_file.c_str(), &st) != 0) throw Error("cannot read key file " + key_file);
    // Any file may serve as key file, but one larger than this is read by mistake.
    constexpr std::uint64_t kMaxKeyFileSize = 64u << 20;
    const std::string secret = read_file(key_file, "key file", kMaxKeyFileSize);
    if (secret.empty()) throw Error("key file " + key_file + " is empty");
    Keys keys;
    keys.cipher = cipher;
    // Each label ends in the cipher word, so one key file gives different keys for aes-256-gcm and
    // kuznyechik.
    keys.encryption = hmac256(secret, "zvfd encryption key " + cipher);
    keys.mac = hmac256(secret, "zvfd mac key " + cipher);
    keys.naming = hmac256(secret, "zvfd block naming key " + cipher);
    keys.id = hmac256(secret, "zvfd key id " + cipher).substr(0, 16);
    return keys;
}

std::unique_ptr<Sealer> make_sealer(const Keys& keys) {
    if (keys.cipher == "aes-256-gcm") return std::make_unique<AesGcm>(keys.encryption);
    if (keys.cipher == "kuznyechik") return std::make_unique<KuznyechikCtrHmac>(keys.encryption, keys.mac);
    // Any other word, nocrypt included, gets no sealer.
    return nullptr;
}

}  // namespace zvfd
