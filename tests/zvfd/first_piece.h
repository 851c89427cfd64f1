// The piece of its sources a backup begins with, as the archiver chooses it from the
// record's task and name (file_packer.h): tests of runs at once pick names that make
// them begin apart, as two domains' runs mostly do.
//
//   const std::size_t at = zvfd_test::first_piece("42/web_1", image_size / (4 << 20));
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvfd_test {

inline std::size_t first_piece(const std::string& key, std::size_t pieces) {
    const std::string text = "zvfd first piece " + key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    return static_cast<std::size_t>(v % pieces);
}

// A record name of `task`, "<head>N", whose run begins between a third and two thirds
// of the pieces away from the run of `other` (a task and name, "42/web_1").
inline std::string name_apart(const std::string& other, const std::string& task, const std::string& head,
                              std::size_t pieces) {
    for (int n = 0;; ++n) {
        const std::string name = head + std::to_string(n);
        const std::size_t apart = (first_piece(task + "/" + name, pieces) + pieces - first_piece(other, pieces)) % pieces;
        if (apart >= pieces / 3 && apart <= 2 * pieces / 3) return name;
    }
}

}  // namespace zvfd_test
