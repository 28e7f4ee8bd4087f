// Reading the inference server's Prometheus text natively.  Every rule is the
// interpreter's own: line boundaries as str.splitlines draws them, whitespace
// as str.strip and str.split() see it, numbers as float() reads them.  A line
// cut into the wrong number of pieces is refused with "need more than %zd
// value%.1s to unpack" or "too many values to unpack (expected %zd)".  Nothing
// here touches an interpreter object, so the loops run with the GIL released.
//
// Sample lines: the metric name, optionally followed directly by a label set in
// braces, one space, the value.  A label value in double quotes runs to the next
// quote not escaped by a backslash; inside it ",", "=", "{", "}" and blanks are
// part of the value, and \\, \" and \n decode.  An unquoted value loses its
// surrounding quotes and is taken as written.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace exposition {

// A text as the interpreter stores it: `size` code units of `kind` bytes (1, 2 or 4).
struct Text {
    int kind;
    const void *data;
    std::size_t size;
};

// Text read out of a Text, in code units of the same width, held as bytes
// (so that comparing and hashing work on bytes).
using Units = std::string;

// Why a text was refused, in the terms of the error the interpreter raises.
struct Failure {
    enum class Kind { none, too_many_values, need_more_values, not_a_number };
    Kind kind = Kind::none;
    std::size_t count = 0;   // values expected (too many) or found (need more)
    Units refused;           // the text that float() refuses
};

// One sample line as parse_vllm_line reads it.
struct Label {
    Units key;
    Units value;
};
struct Sample {
    Units name;                 // every "vllm:" removed
    double value = 0.0;
    std::vector<Label> labels;  // in line order; a repeated key appears again
};

bool read_sample(const Text &line, Sample &sample, Failure &failure);

// A table keyed by text that keeps its keys in insertion order, as a dict does:
// storing under a known key replaces the value in place.
template <class V>
class Ordered {
public:
    using Item = std::pair<Units, V>;

    // The position of `key`; a default value is added at the end when missing.
    std::size_t slot(const Units &key) {
        auto [found, added] = index_.try_emplace(key, items_.size());
        if (added) items_.emplace_back(key, V{});
        return found->second;
    }
    V &at(std::size_t position) { return items_[position].second; }
    V &operator[](const Units &key) { return at(slot(key)); }
    V *find(const Units &key) {
        auto slot = index_.find(key);
        return slot == index_.end() ? nullptr : &items_[slot->second].second;
    }
    const std::vector<Item> &items() const { return items_; }

private:
    std::vector<Item> items_;
    std::unordered_map<Units, std::size_t> index_;
};

// What parse_vllm_stats files: per served model, per type word, per metric name.
struct Bucket {
    double bound;
    double count;
};
struct Metric {
    bool histogram = false;
    double value = 0.0;           // a single value
    std::vector<Bucket> buckets;  // a histogram's buckets, ascending by bound...
    bool bounds_unordered = false;  // ...unless a bound is NaN: then as read, for the interpreter to sort
    double sum = 0.0;
    double count = 0.0;
};
using MetricTable = Ordered<Metric>;
struct ModelTables {
    Ordered<MetricTable> metrics;  // type word -> metric name -> metric
};
using Stats = Ordered<ModelTables>;  // served model name -> its tables

bool read_stats(const Text &text, Stats &stats, Failure &failure);

}  // namespace exposition
