#pragma once
// Vocabulary that every layer uses, so it sits below platform. Every
// fallible operation answers a value or the error text that the UI (or a
// caller) will see. Nothing throws across a command, task or thread.
#include <expected>
#include <string>
#include <utility>

namespace kva {

template <class T>
using result = std::expected<T, std::string>;

// A unit success value for operations that only succeed or fail.
using status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace kva

// Unwraps a result inside a function that itself returns a result/status,
// handing the error back to the caller unchanged (a GNU statement expression;
// the project builds with g++).
#define KVA_TRY(expr)                                                                 \
    ({                                                                                \
        auto kva_try_result_ = (expr);                                                \
        if (!kva_try_result_) return ::kva::fail(std::move(kva_try_result_).error()); \
        std::move(kva_try_result_).value();                                           \
    })

// Same for expressions that yield status (no value).
#define KVA_CHECK(expr)                                                                   \
    do {                                                                                  \
        auto kva_check_result_ = (expr);                                                  \
        if (!kva_check_result_) return ::kva::fail(std::move(kva_check_result_).error()); \
    } while (0)
