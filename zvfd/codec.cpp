/*
 * Frames payloads in the checksummed envelope that codec.h lays out and reads them back.
 * write_envelope builds the head, payload and SHA-256 in one buffer. envelope_length reads only
 * the head, so a size can be judged before the whole file is read. read_envelope_in_place checks
 * magic, size, version, length and checksum in that order, and read_envelope copies out the
 * payload it returns.
 */
#include "zvfd/codec.h"

#include <openssl/evp.h>

#include <string_view>

namespace zvfd {

namespace {
constexpr std::size_t kHead = kEnvelopeHead;
// The length offsets in envelope_length and the readers rely on this 37-byte head.
static_assert(kHead == 8 + 4 + 16 + 1 + 8, "magic, version, key id, sealed, payload length");
}  // namespace

std::string sha256(const char* data, std::size_t size) {
    unsigned char out[32];
    unsigned int n = 0;
    if (EVP_Digest(data, size, out, &n, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string write_envelope(const char (&magic)[9], const Envelope& envelope) {
    ByteWriter w;
    w.reserve(kHead + envelope.payload.size() + 32);
    w.raw(std::string(magic, 8));
    w.u32(envelope.version);
    std::string id = envelope.key_id;
    // resize both pads a short id with zero bytes and cuts a long one to 16.
    id.resize(16, '\0');
    w.raw(id);
    // own_key counts only when sealed; unsealed always writes 0.
    w.u8(envelope.sealed ? (envelope.own_key ? 2 : 1) : 0);
    w.u64(envelope.payload.size());
    w.raw(envelope.payload);
    std::string sum = sha256(w.bytes());
    w.raw(sum);
    return std::move(w.bytes());
}

std::uint64_t envelope_length(const std::string& head, const char (&magic)[9]) {
    if (head.size() < kHead || head.compare(0, 8, magic, 8) != 0) return 0;
    ByteReader r(head, "envelope");
    r.raw(8 + 4 + 16 + 1);
    const std::uint64_t n = r.u64();
    // Guards the sum against wrapping: a declared length near UINT64_MAX yields UINT64_MAX, which
    // no size limit admits.
    return n > UINT64_MAX - kHead - 32 ? UINT64_MAX : kHead + n + 32;
}

std::string_view read_envelope_in_place(std::string_view bytes, const char (&magic)[9], const std::string& what,
                                        Envelope& e, std::uint32_t newest) {
    if (bytes.size() < 8 || bytes.compare(0, 8, std::string_view(magic, 8)) != 0)
        throw Error(what + " is not a file of this archiver (" + std::string(magic, 8) + ")");
    // At least 69 bytes (37 head, 32 checksum), so the subtraction below cannot underflow.
    if (bytes.size() < kHead + 32) throw Error(what + " is truncated or damaged");
    ByteReader r(bytes, what);
    r.skip(8);
    e.version = r.u32();
    if (e.version == 0 || e.version > newest) throw Error(what + " has a format version this archiver does not read");
    e.key_id = r.raw(16);
    const std::uint8_t sealed = r.u8();
    e.sealed = sealed != 0;
    e.own_key = sealed == 2;
    const std::uint64_t n = r.u64();
    // An exact match refuses trailing bytes as well as missing ones.
    if (n != bytes.size() - kHead - 32) throw Error(what + " is truncated or damaged");
    if (sha256(bytes.data(), kHead + n) != bytes.substr(kHead + n)) throw Error(what + " is truncated or damaged");
    return bytes.substr(kHead, n);
}

Envelope read_envelope(std::string_view bytes, const char (&magic)[9], const std::string& what,
                       std::uint32_t newest) {
    Envelope e;
    e.payload = std::string(read_envelope_in_place(bytes, magic, what, e, newest));
    return e;
}

}  // namespace zvfd
