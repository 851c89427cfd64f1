// The "-z" words and the zstd stage: levels as the usage documents them, blocks
// that come back exactly, and damage that is refused.
#include "zvfd/block_name.h"
#include "zvfd/compress.h"
#include "zvfd/io.h"
#include "zvfd/repository.h"

#include "stage_test_support.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <string>

namespace {

// Each appended line ends with out.size() % 97 taken before the append, so the first line ends in
// 0. The text repeats heavily and zstd shrinks it at every level.
std::string text_block(std::size_t len) {
    std::string out;
    while (out.size() < len) out += "the archiver stores this line again, " + std::to_string(out.size() % 97) + "\n";
    // The last line is cut so the block is exactly len bytes; decompress_block is later given this
    // same length and refuses any other.
    out.resize(len);
    return out;
}

// Each word appears in several casings, and all of them must map to the same enum value and zstd
// level: None 0, fast 1, optimal 3, best 15.
TEST(Compression, WordsAreCaseInsensitiveAndMapToTheirLevels) {
    struct Case {
        const char* word;
        zvfd::Compression compression;
        int level;
    } cases[] = {
        {"None", zvfd::Compression::None, 0},       {"none", zvfd::Compression::None, 0},
        {"NONE", zvfd::Compression::None, 0},       {"fast", zvfd::Compression::Fast, 1},
        {"Fast", zvfd::Compression::Fast, 1},       {"optimal", zvfd::Compression::Optimal, 3},
        {"OPTIMAL", zvfd::Compression::Optimal, 3}, {"best", zvfd::Compression::Best, 15},
        {"BeSt", zvfd::Compression::Best, 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zvfd::compression_from_word(c.word), c.compression) << c.word;
        EXPECT_EQ(zvfd::zstd_level(c.compression), c.level) << c.word;
    }
}

TEST(Compression, UnknownWordNamesTheKnownOnes) {
    // The words are an empty one, an unrelated one, a near miss, and a known word with a trailing
    // space, so matching ignores case but trims nothing.
    for (const char* word : {"", "zstd", "fastest", "none "}) {
        // error_of returns the message of what the lambda throws; it must quote the word and list
        // the four known words.
        const std::string message = zvfd_test::error_of([&] { zvfd::compression_from_word(word); });
        EXPECT_TRUE(zvfd_test::says(message, "'" + std::string(word) + "'"));
        EXPECT_TRUE(zvfd_test::says(message, "(known: None, fast, optimal, best)"));
    }
}

TEST(Compression, EachLevelRoundTripsAndIsZstdAtThatLevel) {
    for (zvfd::Compression c : {zvfd::Compression::Fast, zvfd::Compression::Optimal, zvfd::Compression::Best})
        for (std::size_t len : {std::size_t{200}, std::size_t{16384}, std::size_t{1} << 20}) {
            const std::string block = text_block(len);
            // out starts non-empty, so matching the reference at the end shows that compress_block
            // replaces its output instead of appending to it.
            std::string out = "left over from an earlier block";
            ASSERT_TRUE(zvfd::compress_block(c, block.data(), block.size(), out)) << len;
            EXPECT_LT(out.size(), block.size());
            // The reference comes from zstd's one-shot API at the same level: a buffer of the
            // worst-case bound, cut to the length zstd returns. The block's output must equal it
            // byte for byte.
            std::string reference(ZSTD_compressBound(len), '\0');
            reference.resize(ZSTD_compress(reference.data(), reference.size(), block.data(), len, zvfd::zstd_level(c)));
            EXPECT_EQ(out, reference) << "level " << zvfd::zstd_level(c) << ", " << len << " bytes";
            // decompress_block is given the raw length, and the block must come back exactly.
            EXPECT_EQ(zvfd::decompress_block(out, len), block);
        }
}

// compress_block returns false when it does not compress: incompressible noise at two levels, 5
// bytes, 0 bytes, or None.
TEST(Compression, WhatDoesNotShrinkIsNotCompressed) {
    const std::string noise = zvfd_test::random_text(16384, 1);
    const std::string text = text_block(16384);
    struct Case {
        const char* what;
        zvfd::Compression compression;
        // A reference to shared data, with len allowed below its size, such as the first 5 of
        // 16384 bytes.
        const std::string& data;
        std::size_t len;
    } cases[] = {
        {"random data, best", zvfd::Compression::Best, noise, noise.size()},
        {"random data, fast", zvfd::Compression::Fast, noise, noise.size()},
        {"a few bytes", zvfd::Compression::Optimal, text, 5},
        {"nothing", zvfd::Compression::Optimal, text, 0},
        {"None", zvfd::Compression::None, text, text.size()},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_FALSE(zvfd::compress_block(c.compression, c.data.data(), c.len, out)) << c.what;
    }
}

// Blocks that do not shrink come in runs; a compressible block after such a run is
// compressed all the same, as zstd alone would, at every level.
TEST(Compression, AfterDataThatDoesNotShrinkWhatShrinksIsStillCompressed) {
    const std::string text = text_block(16384);
    for (zvfd::Compression c : {zvfd::Compression::Fast, zvfd::Compression::Optimal, zvfd::Compression::Best}) {
        std::string out;
        // Five incompressible blocks with seeds 10 to 14 are refused in turn, all into the same
        // out.
        for (std::uint32_t i = 0; i < 5; ++i) {
            const std::string noise = zvfd_test::random_text(16384, 10 + i);
            EXPECT_FALSE(zvfd::compress_block(c, noise.data(), noise.size(), out));
        }
        ASSERT_TRUE(zvfd::compress_block(c, text.data(), text.size(), out));
        std::string reference(ZSTD_compressBound(text.size()), '\0');
        reference.resize(ZSTD_compress(reference.data(), reference.size(), text.data(), text.size(), zvfd::zstd_level(c)));
        EXPECT_EQ(out, reference) << "level " << zvfd::zstd_level(c);
        const std::string noise = zvfd_test::random_text(16384, 20);
        EXPECT_FALSE(zvfd::compress_block(c, noise.data(), noise.size(), out));
        // A 5000-byte prefix of the text after one more refused block must also compress.
        EXPECT_TRUE(zvfd::compress_block(c, text.data(), 5000, out)) << "a short block after the run";
    }
}

TEST(Compression, DamagedBlockOrWrongSizeThrows) {
    const std::string block = text_block(16384);
    std::string packed;
    ASSERT_TRUE(zvfd::compress_block(zvfd::Compression::Optimal, block.data(), block.size(), packed));
    // Every proper prefix of the frame must throw, from 0 bytes up to one byte short.
    for (std::size_t len = 0; len < packed.size(); ++len)
        EXPECT_THROW(zvfd::decompress_block(packed.substr(0, len), block.size()), zvfd::Error) << "cut to " << len;
    // The sizes are zero, one byte short, one byte over and double, so only the exact raw size is
    // accepted.
    for (std::size_t size : {std::size_t{0}, block.size() - 1, block.size() + 1, 2 * block.size()})
        EXPECT_THROW(zvfd::decompress_block(packed, size), zvfd::Error) << "size " << size;
    std::string header = packed;
    header[0] ^= 0x55;  // the frame's magic number
    EXPECT_THROW(zvfd::decompress_block(header, block.size()), zvfd::Error);
    // Valid frame bytes followed by extra bytes are refused as well.
    EXPECT_THROW(zvfd::decompress_block(packed + "trailing", block.size()), zvfd::Error);
    EXPECT_THROW(zvfd::decompress_block(zvfd_test::random_text(300, 2), block.size()), zvfd::Error);
    // The intact frame still decodes, which shows that each throw above came from the change made
    // to the input.
    EXPECT_EQ(zvfd::decompress_block(packed, block.size()), block);
}

// Opened from its pack as a restore or a check opens it, a block that no longer
// decompresses says which pack is damaged and where its bytes belong.
TEST(Compression, DamagedBlockInAPackNamesThePackAndTheFile) {
    const std::string block = text_block(16384);
    std::string packed;
    ASSERT_TRUE(zvfd::compress_block(zvfd::Compression::Optimal, block.data(), block.size(), packed));
    const zvfd::BlockNamer namer(zvfd::DigestKind::Sha256, "");
    zvfd::BlockRef ref;
    ref.length = static_cast<std::uint32_t>(block.size());
    // The ref names the block by the namer's name of its raw bytes and records its length and
    // stored size, so unpack_block can check what it unpacks.
    ref.name = namer.name(block.data(), block.size());
    ref.pack_offset = 12;
    ref.stored = static_cast<std::uint32_t>(packed.size());
    ref.flags = zvfd::kBlockCompressed;
    // The explicit length of 12 keeps the NUL bytes of the literal. The 12-byte header puts the
    // frame at pack_offset 12.
    const std::string pack = std::string("ZVFDPACK\x01\0\0\0", 12) + packed;
    EXPECT_EQ(zvfd::unpack_block(pack, "p7", ref, nullptr, namer, "block at offset 0 of vda"), block);
    std::string damaged = pack;
    // Byte 12 is the first byte of the frame, so this is the same flip as in the test before.
    damaged[12] ^= 0x55;  // the frame's magic number
    const std::string message =
        zvfd_test::error_of([&] { zvfd::unpack_block(damaged, "p7", ref, nullptr, namer, "block at offset 0 of vda"); });
    EXPECT_TRUE(zvfd_test::says(message, "block at offset 0 of vda"));
    // The message must carry both the caller's description of the block and the pack name "p7".
    EXPECT_TRUE(zvfd_test::says(message, "pack p7 is damaged"));
}

}  // namespace
