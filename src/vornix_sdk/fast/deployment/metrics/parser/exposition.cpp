#include "exposition.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace exposition {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// ---------------------------------------------------------------------------
// Characters as the interpreter classifies them
// ---------------------------------------------------------------------------

bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }  // str.strip, str.split()

// The line boundaries of str.splitlines: \n, \v, \f, \r, \x1c, \x1d, \x1e,
// \x85, \u2028 and \u2029 (written without branches, so runs of text are
// tested many units at a time).
struct LineBreak {
    unsigned operator()(Py_UCS4 c) const {
        return unsigned(c - 0x0a < 4) | unsigned(c - 0x1c < 3) | unsigned(c == 0x85) | unsigned(c - 0x2028 < 2);
    }
};

// The first position in s[i, n) whose unit `hit` accepts, or n.  `hit` is
// tested on runs of units at once, which the compiler turns into vector code.
template <class C, class Hit>
std::size_t find_first(const C *s, std::size_t i, std::size_t n, Hit hit) {
    constexpr std::size_t run = 16;
    for (; i + run <= n; i += run) {
        unsigned any = 0;
        for (std::size_t k = 0; k < run; ++k) any |= hit(s[i + k]);
        if (any) break;
    }
    while (i < n && !hit(s[i])) ++i;
    return i;
}

template <char... Units>
struct AnyOf {
    template <class C>
    unsigned operator()(C c) const {
        return (unsigned(c == static_cast<C>(Units)) | ...);
    }
};
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The C-level whitespace that float() trims once its text is ASCII.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class C>
bool starts_with(const C *s, std::size_t n, const char *prefix) {
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= n || s[i] != static_cast<unsigned char>(prefix[i])) return false;
    return true;
}

template <class C>
bool equals(const C *s, std::size_t n, const char *word) {
    return std::char_traits<char>::length(word) == n && starts_with(s, n, word);
}

// The position of the ASCII `pattern` (length k) in s[from, n), or n.
template <class C>
std::size_t find(const C *s, std::size_t from, std::size_t n, const char *pattern, std::size_t k) {
    const C first = static_cast<unsigned char>(pattern[0]);
    auto is_first = [first](C c) { return unsigned(c == first); };
    for (std::size_t i = from; (i = find_first(s, i, n, is_first)) + k <= n; ++i)
        if (starts_with(s + i, k, pattern)) return i;
    return n;
}

template <class C>
void append(Units &out, const C *s, std::size_t n) {
    out.append(reinterpret_cast<const char *>(s), n * sizeof(C));
}

template <class C>
void push(Units &out, Py_UCS4 c) {
    const C unit = static_cast<C>(c);
    out.append(reinterpret_cast<const char *>(&unit), sizeof(C));
}

// An ASCII text in code units of C.
template <class C>
Units encoded(const char *ascii) {
    Units out;
    for (; *ascii; ++ascii) push<C>(out, static_cast<unsigned char>(*ascii));
    return out;
}

// `text.replace(pattern, "")` for an ASCII pattern: occurrences removed left to right.
template <class C>
void append_without(Units &out, const C *s, std::size_t n, const char *pattern) {
    const std::size_t k = std::char_traits<char>::length(pattern);
    std::size_t i = 0;
    while (i < n) {
        std::size_t at = find(s, i, n, pattern, k);
        append(out, s + i, at - i);
        i = at == n ? n : at + k;
    }
}

// The same on Units, `pattern` encoded alike: only matches on a code unit boundary count.
void remove_all(Units &s, const Units &pattern, std::size_t width, Units &scratch) {
    auto next = [&](std::size_t from) {
        std::size_t at = s.find(pattern, from);
        while (at != Units::npos && at % width != 0) at = s.find(pattern, at + 1);
        return at;
    };
    std::size_t at = next(0);
    if (at == Units::npos) return;
    scratch.clear();
    std::size_t from = 0;
    while (at != Units::npos) {
        scratch.append(s, from, at - from);
        from = at + pattern.size();
        at = next(from);
    }
    scratch.append(s, from, Units::npos);
    s.swap(scratch);
}

bool ends_with(const Units &s, const Units &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---------------------------------------------------------------------------
// float(text)
// ---------------------------------------------------------------------------

// Underscores as float() allows them: each one between two digits.  Removed in place.
bool drop_underscores(std::string &a) {
    char previous = '\0';
    std::size_t kept = 0;
    for (char c : a) {
        if (c == '_') {
            if (!is_digit(previous)) return false;
        } else {
            if (previous == '_' && !is_digit(c)) return false;
            a[kept++] = c;
        }
        previous = c;
    }
    if (previous == '_') return false;
    a.resize(kept);
    return true;
}

bool matches_ignoring_case(const char *p, const char *end, const char *word) {
    for (; *word; ++word, ++p)
        if (p == end || (*p | 0x20) != *word) return false;
    return true;
}

// A decimal number beyond the range of doubles: an infinity when it is at
// least 1, else a zero below the smallest subnormal, with its sign (what the
// interpreter's correctly rounded conversion gives).  `begin` holds an
// optional "-", digits with an optional ".", and an optional exponent.
double beyond_range(const char *begin, const char *end) {
    const bool negative = *begin == '-';
    const char *p = begin + (negative ? 1 : 0);
    long long integer_digits = 0, fraction_zeros = 0;  // significant digits before the point; zeros after it
    bool significant = false;
    for (; p < end && is_digit(*p); ++p) {
        significant = significant || *p != '0';
        if (significant) ++integer_digits;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && is_digit(*p); ++p) {
            significant = significant || *p != '0';
            if (!significant) ++fraction_zeros;
        }
    }
    long long exponent = 0;
    if (p < end) {  // [eE][+-]digits, the value capped far beyond any double's range
        ++p;
        const bool down = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        for (; p < end; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1000000000LL);
        if (down) exponent = -exponent;
    }
    // The power of ten of the first significant digit.
    const long long magnitude = exponent + (integer_digits > 0 ? integer_digits - 1 : -fraction_zeros - 1);
    const double result = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
}

// A decimal number already checked against the grammar below, correctly rounded.
double decimal_value(const char *begin, const char *end) {
    double value = 0.0;
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc::result_out_of_range) return beyond_range(begin, end);
    return value;
}

// The number float() reads from ASCII text whose whitespace is trimmed:
// [sign] digits [. digits] [exponent], with at least one digit, or
// [sign] inf / infinity / nan in any case.
bool number_value(const char *begin, const char *end, double &out) {
    const char *p = begin;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const char *unsigned_part = p;
    std::size_t digits = 0;
    while (p < end && is_digit(*p)) ++p, ++digits;
    if (p < end && *p == '.') {
        ++p;
        while (p < end && is_digit(*p)) ++p, ++digits;
    }
    if (digits == 0) {
        p = unsigned_part;
        double sign = negative ? -1.0 : 1.0;
        if (matches_ignoring_case(p, end, "inf")) {
            p += 3;
            if (matches_ignoring_case(p, end, "inity")) p += 5;
            out = std::copysign(std::numeric_limits<double>::infinity(), sign);
        } else if (matches_ignoring_case(p, end, "nan")) {
            p += 3;
            out = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
        } else {
            return false;
        }
        return p == end;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char *q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q < end && is_digit(*q)) {
            while (q < end && is_digit(*q)) ++q;
            p = q;
        }
    }
    if (p != end) return false;
    out = decimal_value(negative ? begin : unsigned_part, end);
    return true;
}

// float(text) for a text of code units; false where float() raises ValueError.
// As the interpreter does: other Unicode whitespace counts as a blank and other
// Unicode decimal digits as their ASCII digit, then underscores are checked and
// dropped, then ASCII whitespace is trimmed.
template <class C>
bool to_float(const C *s, std::size_t n, double &out, std::string &ascii) {
    ascii.clear();
    bool underscores = false;
    for (std::size_t i = 0; i < n; ++i) {
        Py_UCS4 c = s[i];
        if (c < 128) {
            ascii.push_back(static_cast<char>(c));
            underscores |= c == '_';
        } else if (is_space(c)) {
            ascii.push_back(' ');
        } else {
            int digit = Py_UNICODE_TODECIMAL(c);
            if (digit < 0) return false;
            ascii.push_back(static_cast<char>('0' + digit));
        }
    }
    if (underscores && !drop_underscores(ascii)) return false;
    const char *begin = ascii.data();
    const char *end = begin + ascii.size();
    while (begin < end && is_ascii_space(*begin)) ++begin;
    while (end > begin && is_ascii_space(end[-1])) --end;
    if (begin == end) return false;
    return number_value(begin, end, out);
}

// ---------------------------------------------------------------------------
// One sample line
// ---------------------------------------------------------------------------

void fail(Failure &failure, Failure::Kind kind, std::size_t count) {
    failure.kind = kind;
    failure.count = count;
}

template <class C>
void fail_number(Failure &failure, const C *s, std::size_t n) {
    failure.kind = Failure::Kind::not_a_number;
    failure.refused.clear();
    append(failure.refused, s, n);
}

// s[open] is the quote that opens a label value: the position of the quote
// that closes it (a backslash escapes the next character), or `end`.
template <class C>
std::size_t closing_quote(const C *s, std::size_t open, std::size_t end) {
    std::size_t k = open + 1;
    while ((k = find_first(s, k, end, AnyOf<'"', '\\'>{})) < end && s[k] == '\\') k += 2;
    return k < end ? k : end;
}

// Where the parts of a sample line lie.
struct Shape {
    std::size_t name_end;      // the name is [0, name_end), before "vllm:" goes
    std::size_t value_begin;   // the value text runs to the line's end
    bool braces;               // a label set follows the name
    std::size_t labels_begin;  // the label pairs, [labels_begin, labels_end)
    std::size_t labels_end;
};

// Splits the line into the metric part and the value at its one blank outside
// quoted label values.  The label set runs to the metric part's first "}"
// outside quotes; without one, to the metric part's last character (exclusive).
template <class C>
bool shape_of(const C *s, std::size_t n, Shape &shape, Failure &failure) {
    std::size_t i = 0, close = npos;
    while ((i = find_first(s, i, n, AnyOf<' ', '{', '}'>{})) < n && s[i] == '}') {
        if (close == npos) close = i;  // before the label set: the label set is empty
        ++i;
    }
    shape.name_end = i;
    shape.braces = i < n && s[i] == '{';
    shape.labels_begin = i + 1;
    if (shape.braces && close == npos) {
        std::size_t j = i + 1;
        while ((j = find_first(s, j, n, AnyOf<' ', '}', '"'>{})) < n && s[j] == '"') {
            if (s[j - 1] == '=') {
                std::size_t quote = closing_quote(s, j, n);
                j = quote == n ? n : quote + 1;
            } else {
                ++j;
            }
        }
        if (j < n && s[j] == '}') close = j;
        i = j;
    }
    const AnyOf<' '> blank_unit;
    const std::size_t blank = find_first(s, i, n, blank_unit);
    if (blank == n) {
        fail(failure, Failure::Kind::need_more_values, 1);
        return false;
    }
    if (find_first(s, blank + 1, n, blank_unit) != n) {
        fail(failure, Failure::Kind::too_many_values, 2);
        return false;
    }
    shape.value_begin = blank + 1;
    if (shape.braces) {
        // The label set is s[labels_begin:end] as a slice takes it: empty when end comes first.
        std::size_t end = close != npos ? close : blank - 1;
        shape.labels_end = std::max(shape.labels_begin, end);
    }
    if (!shape.braces) shape.name_end = blank;
    return true;
}

// A label value where it lies in the line: decoded (a quoted value) or taken as written.
struct ValueSpan {
    std::size_t begin;
    std::size_t end;
    bool quoted;
};

template <class C>
void append_value(Units &out, const C *s, const ValueSpan &v) {
    if (!v.quoted) {
        append(out, s + v.begin, v.end - v.begin);
        return;
    }
    std::size_t run = v.begin;  // the characters since the last escape, copied as they stand
    for (std::size_t i = v.begin; i + 1 < v.end; ++i) {
        if (s[i] != '\\') continue;
        append(out, s + run, i - run);
        const Py_UCS4 next = s[++i];
        if (next == 'n') {
            push<C>(out, '\n');
        } else if (next == '\\' || next == '"') {
            push<C>(out, next);
        } else {
            push<C>(out, '\\');
            push<C>(out, next);
        }
        run = i + 1;
    }
    append(out, s + run, v.end - run);
}

template <class C>
bool has_escapes(const C *s, const ValueSpan &v) {
    return v.quoted && std::find(s + v.begin, s + v.end, C('\\')) != s + v.end;
}

// Calls visit(key_begin, key_end, value) for each pair of the label set
// [begin, end), in order: pairs part at "," and key from value at "=",
// both outside quoted values.
template <class C, class Visit>
bool each_label(const C *s, std::size_t begin, std::size_t end, Failure &failure, Visit &&visit) {
    if (begin >= end) return true;
    std::size_t start = begin;
    while (true) {
        std::size_t equals = 0, first_equals = npos, value_quote_end = npos;
        std::size_t k = start;
        while ((k = find_first(s, k, end, AnyOf<',', '='>{})) < end && s[k] == '=') {
            if (++equals == 1) first_equals = k;
            ++k;
            if (k < end && s[k] == '"') {
                std::size_t quote = closing_quote(s, k, end);
                if (equals == 1) value_quote_end = quote;
                k = quote == end ? end : quote + 1;
            }
        }
        const std::size_t stop = k;
        if (equals == 0) {
            fail(failure, Failure::Kind::need_more_values, 1);
            return false;
        }
        if (equals > 1) {
            fail(failure, Failure::Kind::too_many_values, 2);
            return false;
        }
        ValueSpan value{first_equals + 1, stop, false};
        if (value.begin < stop && s[value.begin] == '"' && value_quote_end == stop - 1) {
            value = {value.begin + 1, stop - 1, true};
        } else {
            while (value.begin < value.end && s[value.begin] == '"') ++value.begin;
            while (value.end > value.begin && s[value.end - 1] == '"') --value.end;
        }
        visit(start, first_equals, value);
        if (stop == end) return true;
        start = stop + 1;
    }
}

// A sample line as both readers take it: the metric part, the value, then the
// label pairs, each handed to visit(key_begin, key_end, value) in line order.
// The value is read before the labels, so a line wrong in both fails on its value.
struct SampleLine {
    std::size_t name_end;  // the name is [0, name_end), before "vllm:" goes
    double value;
};

template <class C, class Visit>
bool read_sample_line(const C *s, std::size_t n, SampleLine &line, Failure &failure, std::string &ascii,
                      Visit &&visit) {
    Shape shape;
    if (!shape_of(s, n, shape, failure)) return false;
    if (!to_float(s + shape.value_begin, n - shape.value_begin, line.value, ascii)) {
        fail_number(failure, s + shape.value_begin, n - shape.value_begin);
        return false;
    }
    line.name_end = shape.name_end;
    return !shape.braces || each_label(s, shape.labels_begin, shape.labels_end, failure, visit);
}

template <class C>
bool read_sample_units(const C *s, std::size_t n, Sample &sample, Failure &failure) {
    SampleLine line;
    std::string ascii;
    sample.labels.clear();
    auto keep_label = [&](std::size_t key_begin, std::size_t key_end, const ValueSpan &value) {
        Label label;
        append(label.key, s + key_begin, key_end - key_begin);
        append_value(label.value, s, value);
        sample.labels.push_back(std::move(label));
    };
    if (!read_sample_line(s, n, line, failure, ascii, keep_label)) return false;
    sample.value = line.value;
    sample.name.clear();
    append_without(sample.name, s, line.name_end, "vllm:");
    return true;
}

// ---------------------------------------------------------------------------
// A whole scrape
// ---------------------------------------------------------------------------

// The work entry of one histogram family of one model: its buckets by bound
// (a dict keyed by float: 0.0 and -0.0 are one key, each NaN a key of its own)
// and its sum.
struct Family {
    std::vector<Bucket> buckets;  // in the order the bounds first came
    bool nan_bounds = false;
    double sum = 0.0;

    void set_bucket(double bound, double count) {
        if (std::isnan(bound)) {
            nan_bounds = true;
        } else {
            if (std::size_t known = position_of(bound); known != npos) {
                buckets[known].count = count;
                return;
            }
            if (indexed_ || buckets.size() >= few) index(bound, buckets.size());
        }
        buckets.push_back({bound, count});
    }

private:
    // A family has a few dozen bounds: they are searched in turn, and indexed past `few`.
    static constexpr std::size_t few = 32;
    bool indexed_ = false;
    std::unordered_map<std::uint64_t, std::size_t> by_bound_;

    static std::uint64_t key_of(double bound) { return std::bit_cast<std::uint64_t>(bound == 0.0 ? 0.0 : bound); }

    std::size_t position_of(double bound) const {
        if (indexed_) {
            auto found = by_bound_.find(key_of(bound));
            return found == by_bound_.end() ? npos : found->second;
        }
        for (std::size_t i = 0; i < buckets.size(); ++i)
            if (buckets[i].bound == bound) return i;
        return npos;
    }

    void index(double bound, std::size_t position) {
        if (!indexed_) {
            for (std::size_t i = 0; i < buckets.size(); ++i)
                if (!std::isnan(buckets[i].bound)) by_bound_.emplace(key_of(buckets[i].bound), i);
            indexed_ = true;
        }
        by_bound_.emplace(key_of(bound), position);
    }

public:
    Metric histogram(double count) const {
        Metric record;
        record.histogram = true;
        record.buckets = buckets;
        record.bounds_unordered = nan_bounds;
        if (!nan_bounds)
            std::sort(record.buckets.begin(), record.buckets.end(),
                      [](const Bucket &a, const Bucket &b) { return a.bound < b.bound; });
        record.sum = sum;
        record.count = count;
        return record;
    }
};

template <class C>
class ScrapeReader {
public:
    ScrapeReader(const C *text, std::size_t size, Stats &stats, Failure &failure)
        : text_(text), size_(size), stats_(stats), failure_(failure) {}

    // str.splitlines(), then each line stripped and read in turn.
    bool run() {
        std::size_t i = 0;
        while (i < size_) {
            std::size_t begin = i;
            i = find_first(text_, i, size_, LineBreak{});
            std::size_t end = i;
            if (i < size_) i += (text_[i] == '\r' && i + 1 < size_ && text_[i + 1] == '\n') ? 2 : 1;
            while (begin < end && is_space(text_[begin])) ++begin;
            while (end > begin && is_space(text_[end - 1])) --end;
            if (!read_line(text_ + begin, end - begin)) return false;
        }
        return true;
    }

private:
    bool read_line(const C *s, std::size_t n) {
        if (n == 0 || starts_with(s, n, "# HELP")) return true;
        if (starts_with(s, n, "# TYPE")) return read_type_line(s, n);
        if (s[0] == '#' || !has_type_) return true;
        return file_sample(s, n);
    }

    // `_, _, _, current_type = line.split()`
    bool read_type_line(const C *s, std::size_t n) {
        std::size_t fields = 0, i = 0, word_begin = 0, word_end = 0;
        while (true) {
            while (i < n && is_space(s[i])) ++i;
            if (i == n) break;
            std::size_t begin = i;
            while (i < n && !is_space(s[i])) ++i;
            if (++fields == 4) word_begin = begin, word_end = i;
            if (fields > 4) {
                fail(failure_, Failure::Kind::too_many_values, 4);
                return false;
            }
        }
        if (fields < 4) {
            fail(failure_, Failure::Kind::need_more_values, fields);
            return false;
        }
        current_type_.clear();
        append(current_type_, s + word_begin, word_end - word_begin);
        has_type_ = true;
        type_is_histogram_ = equals(s + word_begin, word_end - word_begin, "histogram");
        return true;
    }

    bool file_sample(const C *s, std::size_t n) {
        // The last model_name and le pairs are the ones a dict of the labels keeps.
        ValueSpan model{0, 0, false}, bound{0, 0, false};
        bool has_model = false, has_bound = false;
        auto note_label = [&](std::size_t key_begin, std::size_t key_end, const ValueSpan &v) {
            const C *key = s + key_begin;
            std::size_t length = key_end - key_begin;
            if (equals(key, length, "model_name")) {
                model = v;
                has_model = true;
            } else if (equals(key, length, "le")) {
                bound = v;
                has_bound = true;
            }
        };
        SampleLine line;
        if (!read_sample_line(s, n, line, failure_, ascii_, note_label)) return false;
        const double value = line.value;
        if (!has_model) return true;
        model_.clear();
        append_value(model_, s, model);
        if (model_.empty()) return true;

        name_.clear();
        append_without(name_, s, line.name_end, "vllm:");
        // Lines of one model mostly follow one another.
        if (!has_last_model_ || model_ != last_model_) {
            last_model_index_ = stats_.slot(model_);
            last_model_ = model_;
            has_last_model_ = true;
        }
        const std::size_t model_index = last_model_index_;
        ModelTables &tables = stats_.at(model_index);
        if (!type_is_histogram_) {
            Metric &metric = tables.metrics[current_type_][name_];
            metric = Metric{};
            metric.value = value;
            return true;
        }
        return fold_histogram_sample(s, model_index, tables, value, has_bound ? &bound : nullptr);
    }

    bool fold_histogram_sample(const C *s, std::size_t model_index, ModelTables &tables, double value,
                               const ValueSpan *bound) {
        // A family's samples come one after another: its entry is looked up once per run of them.
        if (!family_ || model_index != family_model_ || name_ != family_sample_) {
            base_ = name_;
            remove_all(base_, word(Word::bucket), sizeof(C), scratch_);
            remove_all(base_, word(Word::sum), sizeof(C), scratch_);
            remove_all(base_, word(Word::count), sizeof(C), scratch_);
            if (families_.size() <= model_index) families_.resize(model_index + 1);
            family_ = &families_[model_index][base_];  // stays valid: map nodes do not move
            family_model_ = model_index;
            family_sample_ = name_;
        }
        Family &family = *family_;

        if (ends_with(name_, word(Word::bucket))) {
            double upper = std::numeric_limits<double>::infinity();
            if (bound && !read_bound(s, *bound, upper)) return false;
            family.set_bucket(upper, value);
        } else if (ends_with(name_, word(Word::sum))) {
            family.sum = value;
            if (MetricTable *histograms = tables.metrics.find(word(Word::histogram)))
                if (Metric *filed = histograms->find(base_)) filed->sum = value;
        } else if (ends_with(name_, word(Word::count))) {
            tables.metrics[word(Word::histogram)][base_] = family.histogram(value);
        }
        return true;
    }

    // The `le` label: "+Inf" as written, else a number as float() reads it.
    bool read_bound(const C *s, const ValueSpan &label, double &upper) {
        const C *text = s + label.begin;
        std::size_t length = label.end - label.begin;
        if (has_escapes(s, label)) {
            bound_.clear();
            append_value(bound_, s, label);
            decoded_.resize(bound_.size() / sizeof(C));
            std::memcpy(decoded_.data(), bound_.data(), bound_.size());
            text = decoded_.data();
            length = decoded_.size();
        }
        if (equals(text, length, "+Inf")) return true;
        if (to_float(text, length, upper, ascii_)) return true;
        fail_number(failure_, text, length);
        return false;
    }

    // The ASCII words the reader looks for, in code units of C.
    enum class Word { bucket, sum, count, histogram };
    static const Units &word(Word w) {
        static const Units words[] = {encoded<C>("_bucket"), encoded<C>("_sum"), encoded<C>("_count"),
                                      encoded<C>("histogram")};
        return words[static_cast<int>(w)];
    }

    const C *text_;
    std::size_t size_;
    Stats &stats_;
    Failure &failure_;
    std::vector<std::unordered_map<Units, Family>> families_;  // by model position
    Family *family_ = nullptr;  // the entry of the last histogram sample...
    std::size_t family_model_ = 0;  // ...its model position and its name
    Units family_sample_;
    bool has_last_model_ = false;
    std::size_t last_model_index_ = 0;
    Units last_model_;
    Units current_type_;
    bool has_type_ = false;
    bool type_is_histogram_ = false;
    // Reused for every line.
    Units model_, name_, base_, bound_, scratch_;
    std::vector<C> decoded_;
    std::string ascii_;
};

template <class Body>
bool by_kind(const Text &text, Body &&body) {
    switch (text.kind) {
    case PyUnicode_1BYTE_KIND: return body(static_cast<const Py_UCS1 *>(text.data));
    case PyUnicode_2BYTE_KIND: return body(static_cast<const Py_UCS2 *>(text.data));
    default: return body(static_cast<const Py_UCS4 *>(text.data));
    }
}

}  // namespace

bool read_sample(const Text &line, Sample &sample, Failure &failure) {
    return by_kind(line, [&](auto *units) { return read_sample_units(units, line.size, sample, failure); });
}

bool read_stats(const Text &text, Stats &stats, Failure &failure) {
    return by_kind(text, [&](auto *units) {
        using C = std::remove_const_t<std::remove_pointer_t<decltype(units)>>;
        return ScrapeReader<C>(units, text.size, stats, failure).run();
    });
}

}  // namespace exposition
