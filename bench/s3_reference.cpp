// The S3 benchmark's reference: the store's own limit, taken by a client that keeps
// its connections and many requests in flight, the archiver's own S3 client putting or
// getting plain objects and doing nothing else with them.
//
//   s3_reference put|get ENDPOINT BUCKET REGION CREDENTIALS PREFIX COUNT SIZE [IN_FLIGHT]
//   s3_reference get-keys ENDPOINT BUCKET REGION CREDENTIALS KEYFILE [IN_FLIGHT]
//
// put stores COUNT objects of SIZE random bytes as PREFIX/0 ... PREFIX/COUNT-1; get
// reads them back (each must have SIZE bytes); get-keys reads the objects named in
// KEYFILE, a key a line, whatever their size. IN_FLIGHT requests run at once
// (default 16, as many as the archiver keeps in flight). Prints the seconds taken and
// the bytes moved, "SECONDS BYTES", on one line.
#include "zvfd/s3_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The most a listed object holds: more than any object of the archiver's repositories.
constexpr std::uint64_t kAnyObject = 2ull << 30;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool listed = mode == "get-keys";
    if ((mode != "put" && mode != "get" && !listed) || (listed && (argc < 7 || argc > 8)) ||
        (!listed && (argc < 9 || argc > 10))) {
        std::cerr << "usage: s3_reference put|get ENDPOINT BUCKET REGION CREDENTIALS PREFIX COUNT SIZE [IN_FLIGHT]\n"
                     "       s3_reference get-keys ENDPOINT BUCKET REGION CREDENTIALS KEYFILE [IN_FLIGHT]\n";
        return 2;
    }
    try {
        const bool put = mode == "put";
        zvfd::S3Client client({argv[2], argv[3], argv[4], true}, zvfd::read_s3_credentials(argv[5]));
        std::vector<std::string> keys;
        std::size_t size = 0;
        unsigned in_flight = 16;
        if (listed) {
            std::ifstream list(argv[6]);
            for (std::string key; std::getline(list, key);)
                if (!key.empty()) keys.push_back(key);
            if (!list.eof()) throw std::runtime_error(std::string("cannot read the key file ") + argv[6]);
            if (argc > 7) in_flight = static_cast<unsigned>(std::stoul(argv[7]));
        } else {
            const std::size_t count = std::stoull(argv[7]);
            size = std::stoull(argv[8]);
            for (std::size_t i = 0; i < count; ++i) keys.push_back(std::string(argv[6]) + "/" + std::to_string(i));
            if (argc > 9) in_flight = static_cast<unsigned>(std::stoul(argv[9]));
        }

        std::string data(put ? size : 0, '\0');
        std::mt19937_64 random(std::random_device{}());
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t word = random();
            data.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
        }
        std::atomic<std::size_t> next{0}, moved{0};
        std::exception_ptr failure;
        std::mutex failure_mutex;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < in_flight; ++t)
            threads.emplace_back([&] {
                try {
                    for (std::size_t i; (i = next++) < keys.size();) {
                        if (put) {
                            client.put_object(keys[i], data, nullptr, false);
                            moved += data.size();
                        } else {
                            const auto got = client.get_object(keys[i], listed ? kAnyObject : size);
                            if (!got || (!listed && got->size() != size))
                                throw zvfd::S3Error("object " + keys[i] + " is not there whole");
                            moved += got->size();
                        }
                    }
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                    next = keys.size();
                }
            });
        for (auto& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failure) std::rethrow_exception(failure);
        std::printf("%.3f %zu\n", seconds, moved.load());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "s3_reference: " << e.what() << "\n";
        return 1;
    }
}
