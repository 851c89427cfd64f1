// Authenticated encryption of what the archiver writes to a repository: every block
// in a pack, every pack index and every record. The words of "-C":
//   nocrypt       no encryption
//   aes-256-gcm   AES-256 in GCM (OpenSSL); sealed: 12-byte nonce, ciphertext, 16-byte tag
//   kuznyechik    Kuznyechik in CTR mode (zvcrypto) with an HMAC-SHA256 tag over the
//                 IV and the ciphertext (encrypt-then-MAC); sealed: 16-byte IV,
//                 ciphertext, 32-byte tag
// Letter case does not matter. Nonces and IVs are random per sealed item.
//
// The keys come from the key file of "-k": each is HMAC-SHA256 keyed with the file's
// bytes over a fixed label and the cipher word, so one key file yields independent
// encryption, MAC and block-naming keys, and a key id (16 bytes) that is stored in
// clear so that a wrong key is told apart from damaged data.
//
// Random 96-bit nonces are safe for about 2^32 items under one key, and a key file
// may serve many repositories for years: so AES-256-GCM seals every object under a
// key of that object's own, HKDF-SHA256 (RFC 5869) of the encryption key with a
// random salt the object keeps and "zvfd object key aes-256-gcm" as info
// (Sealer::for_object): the blocks of a pack under the pack's random id, a record
// or a part of one under 16 random bytes at the start of its sealed payload
// (codec.h), the chunks of an index segment under 16 random bytes of its head
// (index_segment.h). The key file's own key seals nothing any more; it opens what
// archivers sealed with it before. Kuznyechik keeps one key: its random 128-bit IV
// starts a counter of 128 bits, so two items' counters meet with a chance below
// 2^-32 until some 2^43 items of 16 KiB, and its tag (HMAC) takes no nonce.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zvfd {

struct AuthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Keys {
    std::string cipher;  // canonical word: "nocrypt", "aes-256-gcm" or "kuznyechik"
    std::string encryption, mac, naming;  // empty with nocrypt
    std::string id;                       // 16 bytes; all zero with nocrypt
};

// Throws Error for an unknown word or an unreadable or empty key file.
Keys derive_keys(const std::string& cipher_word, const std::string& key_file);
Keys no_keys();
std::string canonical_cipher(const std::string& cipher_word);

class Sealer {
public:
    virtual ~Sealer() = default;
    // Bytes a sealed item has beyond its plain bytes (nonce and tag).
    virtual std::size_t overhead() const = 0;
    // Seals `n` bytes into `out`, which has room for n + overhead() bytes.
    virtual void seal_into(const char* plain, std::size_t n, char* out) const = 0;
    // Opens `n` sealed bytes into `out`, which has room for n - overhead() bytes, and
    // returns that count. Throws AuthError when the tag does not match (wrong key or
    // changed bytes); `out` then holds nothing to use.
    virtual std::size_t open_into(const char* sealed, std::size_t n, char* out) const = 0;

    std::string seal(std::string_view plain) const;
    std::string open(std::string_view sealed) const;

    // The sealer of the items of one object, under a key of that object's own derived
    // from this one's and `salt` (random bytes of the object: a pack's id); its
    // overhead is this one's. Null for a cipher that keeps one key for every item.
    // A thread keeps the last few it asked for, so that a pack's blocks cost one
    // derivation.
    virtual std::shared_ptr<const Sealer> for_object(const std::string& salt) const {
        (void)salt;
        return nullptr;
    }
};

// The salt of a new object's own key (Sealer::for_object): random bytes.
constexpr std::size_t kObjectSaltSize = 16;
std::string new_object_salt();

// HKDF with SHA-256 (RFC 5869, OpenSSL's): `length` bytes from the input key
// material `key`, the `salt` and the `info`.
std::string hkdf_sha256(const std::string& key, const std::string& salt, const std::string& info,
                        std::size_t length);

// nullptr with nocrypt. Safe to use from several threads.
std::unique_ptr<Sealer> make_sealer(const Keys& keys);

}  // namespace zvfd
