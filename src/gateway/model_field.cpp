#include "gateway/model_field.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kva {
namespace {

// Whether a byte ends a plain run inside a JSON string: a quote, a
// backslash, a control character or a byte of a longer character.
bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// How many of the `size` bytes at `p` are plain ASCII before the first that
// ends a plain run: sixty-four bytes at a time while none does (a long
// message is most of a large body).
std::size_t plain_run(const char* p, std::size_t size) {
    std::size_t at = 0;
#if defined(__x86_64__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    auto ends = [&](std::size_t i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Compared as signed bytes, one of a longer character (0x80 and up)
        // is below the space too.
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    };
    while (size - at >= 64 && _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ends(at), ends(at + 16)),
                                                             _mm_or_si128(ends(at + 32), ends(at + 48)))) == 0)
        at += 64;
    for (; size - at >= 16; at += 16)
        if (int mask = _mm_movemask_epi8(ends(at)))
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
#endif
    while (at < size && !ends_plain_run(static_cast<unsigned char>(p[at]))) ++at;
    return at;
}

// Checks that a text is one JSON value (the grammar, nesting at most 128
// deep, numbers that fit a double, escapes that make whole characters) and
// picks out its top-level string member "model" (the last one, as a parse
// would keep), without building the value: a relayed body may be hundreds
// of MiB, and a JSON library copies every string it reads. The strings'
// characters are checked as UTF-8 on the way (outside them a JSON text is
// ASCII).
class model_member_scanner {
public:
    // A text that arrives while it is scanned: `text` will hold it whole,
    // `more(n)` makes its first n bytes readable (or as many as there will
    // be) and answers how many are; `first_model` hears the first top-level
    // "model" string as soon as it has been passed.
    model_member_scanner(std::string_view text, std::function<std::size_t(std::size_t)> more,
                         std::function<void(const std::string&)> first_model)
        : text_(text), more_(std::move(more)), first_model_(std::move(first_model)) {}

    // "model"'s string; "" without one; nothing when the text is not JSON.
    std::optional<std::string> scan() {
        skip_space();
        if (!value(0)) return std::nullopt;
        skip_space();
        // The JSON library (here and in the model server) takes a NUL byte
        // for the end of the text.
        if (has(1) && text_[at_] != '\0') return std::nullopt;
        return model_.value_or("");
    }

private:
    static constexpr int max_depth = 128;
    // Keys longer than this are never "model", however they are escaped.
    static constexpr std::size_t longest_key = 64;

    bool value(int depth) {
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool object(int depth) {
        if (depth >= max_depth) return false;
        ++at_;
        skip_space();
        if (take('}')) return true;
        for (;;) {
            std::size_t key_start = at_;
            if (peek() != '"' || !string()) return false;
            bool top_model = depth == 0 && at_ - key_start <= longest_key && decoded(key_start) == "model";
            skip_space();
            if (!take(':')) return false;
            skip_space();
            if (std::size_t value_start = at_; top_model && peek() == '"') {
                if (!string()) return false;
                model_ = decoded(value_start);
                if (first_model_) std::exchange(first_model_, nullptr)(*model_);
            } else {
                if (top_model) model_ = std::string();  // a "model" that is no string names nothing
                if (!value(depth + 1)) return false;
            }
            skip_space();
            if (take('}')) return true;
            if (!take(',')) return false;
            skip_space();
        }
    }

    bool array(int depth) {
        if (depth >= max_depth) return false;
        ++at_;
        skip_space();
        if (take(']')) return true;
        for (;;) {
            if (!value(depth + 1)) return false;
            skip_space();
            if (take(']')) return true;
            if (!take(',')) return false;
            skip_space();
        }
    }

    // Passes a string from its opening quote to after its closing one,
    // checking that its characters are valid UTF-8.
    bool string() {
        ++at_;
        for (;;) {
            // Plain ASCII up to the next quote, escape, control character or
            // byte of a longer character, in what has arrived so far.
            at_ += plain_run(text_.data() + at_, limit_ - at_);
            if (!has(1)) return false;
            auto c = static_cast<unsigned char>(text_[at_]);
            if (c >= 0x80) {
                std::size_t n = utf8_sequence_length(text_.substr(0, limit_), at_);
                // A character cut short by the bytes so far is judged whole.
                if (n == 0 && limit_ - at_ < 4) {
                    has(4);
                    n = utf8_sequence_length(text_.substr(0, limit_), at_);
                }
                if (n == 0) return false;
                at_ += n;
                continue;
            }
            ++at_;
            if (c == '"') return true;
            if (c == '\\' && !escape()) return false;
            if (c < 0x20) return false;
        }
    }

    // The characters of the string that was just passed, from `start`: the
    // JSON library decodes its escapes (a short key, or the model's name).
    std::string decoded(std::size_t start) const {
        auto value = json::parse(text_.substr(start, at_ - start), nullptr, false);
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    bool escape() {
        if (!has(1)) return false;
        char c = text_[at_++];
        if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) return true;
        if (c != 'u') return false;
        auto unit = hex4();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        // A high surrogate must be followed by a low one.
        if (*unit < 0xD800 || *unit > 0xDBFF) return true;
        if (!has(2) || !text_.substr(at_).starts_with("\\u")) return false;
        at_ += 2;
        auto low = hex4();
        return low && *low >= 0xDC00 && *low <= 0xDFFF;
    }

    std::optional<char32_t> hex4() {
        if (!has(4)) return std::nullopt;
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_digit(text_[at_++]);
            if (digit < 0) return std::nullopt;
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        return unit;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double.
    bool number() {
        std::size_t start = at_;
        take('-');
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (!digits()) return false;
        }
        if (take('e') || take('E')) {
            whole = false;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        std::string_view token = text_.substr(start, at_ - start);
        // An integer of up to 19 digits fits 64 bits; others are read as a double.
        if (whole && token.size() - (token[0] == '-') <= 19) return true;
        return std::isfinite(std::strtod(std::string(token).c_str(), nullptr));
    }

    bool digits() {
        std::size_t start = at_;
        while (has(1) && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }

    bool word(std::string_view w) {
        if (!has(w.size()) || !text_.substr(at_).starts_with(w)) return false;
        at_ += w.size();
        return true;
    }

    char peek() { return has(1) ? text_[at_] : '\0'; }
    bool take(char c) {
        if (peek() != c || !has(1)) return false;
        ++at_;
        return true;
    }
    void skip_space() {
        while (has(1) && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }

public:
    // Where the scan stopped.
    std::size_t end() const { return at_; }

private:
    // Whether `n` more bytes can be read from `at_`, waiting for them when
    // the text is still arriving.
    bool has(std::size_t n) {
        if (limit_ - at_ >= n) return true;
        limit_ = more_(at_ + n);
        return limit_ - at_ >= n;
    }

    std::string_view text_;
    std::size_t limit_ = 0;
    std::function<std::size_t(std::size_t)> more_;
    std::function<void(const std::string&)> first_model_;
    std::size_t at_ = 0;
    std::optional<std::string> model_;
};

}  // namespace

std::optional<std::string> model_name_in_body(std::string_view body) {
    return model_name_in_arriving_body(
        body, [&](std::size_t) { return body.size(); }, nullptr);
}

std::string requested_model_name(std::string_view body) { return model_name_in_body(body).value_or(""); }

std::optional<std::string> model_name_in_arriving_body(std::string_view body, const std::function<std::size_t(std::size_t)>& more,
                                                       const std::function<void(const std::string&)>& first_model) {
    std::optional<std::string> name;
    std::size_t end = 0;
    // A byte-order mark is not JSON.
    if (more(3) < 3 || !body.starts_with("\xEF\xBB\xBF")) {
        model_member_scanner scanner(body, more, first_model);
        name = scanner.scan();
        end = scanner.end();
    }
    // Outside its strings a JSON text is ASCII, and the scan checked those:
    // only what it did not take (all of a text that is no JSON, or what
    // follows a NUL) is left to check.
    std::size_t size = more(body.size());
    if (!is_valid_utf8(body.substr(0, size).substr(name ? end : 0))) return std::nullopt;
    return name.value_or("");
}

}  // namespace kva
