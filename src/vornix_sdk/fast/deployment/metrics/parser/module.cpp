// vornix_sdk.fast.deployment.metrics.parser: the inference server's Prometheus
// text becomes a VLLMStats, per served model, per type, per metric name.
//
// The text is read natively with the GIL released (exposition.cpp); the
// records are made once the whole text has been read, so a text that fails
// leaves nothing behind.
#include "exposition.hpp"
#include "records.hpp"
#include "vornix/calls.hpp"

#include <bit>
#include <cstdint>
#include <unordered_map>

namespace py = pybind11;

namespace {

exposition::Text units_of(const py::str &text) {
    PyObject *s = text.ptr();
    return {static_cast<int>(PyUnicode_KIND(s)), PyUnicode_DATA(s), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
}

// Text read out of a text of `kind` bytes per code unit.
py::str text_from(const exposition::Units &units, int kind) {
    PyObject *text = PyUnicode_FromKindAndData(kind, units.data(), static_cast<Py_ssize_t>(units.size()) / kind);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The error the interpreter raises for the refused text.
[[noreturn]] void raise_failure(const exposition::Failure &failure, int kind) {
    using Kind = exposition::Failure::Kind;
    const auto count = static_cast<Py_ssize_t>(failure.count);
    switch (failure.kind) {
    case Kind::too_many_values:
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
        break;
    case Kind::need_more_values:
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
        break;
    case Kind::not_a_number: {
        // float() itself words the error.
        py::object number = py::reinterpret_steal<py::object>(PyFloat_FromString(text_from(failure.refused, kind).ptr()));
        if (number) PyErr_SetString(PyExc_SystemError, "the metrics parser refused a number that float() reads");
        break;
    }
    case Kind::none:
        PyErr_SetString(PyExc_SystemError, "the metrics parser failed without a reason");
        break;
    }
    throw py::error_already_set();
}

py::tuple parse_vllm_line(py::str line) {
    const exposition::Text units = units_of(line);
    exposition::Sample sample;
    exposition::Failure failure;
    if (!exposition::read_sample(units, sample, failure)) raise_failure(failure, units.kind);
    py::dict labels;
    for (const exposition::Label &label : sample.labels)
        labels[text_from(label.key, units.kind)] = text_from(label.value, units.kind);
    return py::make_tuple(text_from(sample.name, units.kind), py::float_(sample.value), labels);
}

// Texts that recur (type words, metric names) are made once per call.
class Texts {
public:
    explicit Texts(int kind) : kind_(kind) {}
    py::str operator()(const exposition::Units &units) { return text_from(units, kind_); }
    py::handle recurring(const exposition::Units &units) {
        auto [slot, added] = made_.try_emplace(units);
        if (added) slot->second = text_from(units, kind_);
        return slot->second;
    }

private:
    int kind_;
    std::unordered_map<exposition::Units, py::object> made_;
};

// Bucket bounds recur in every model: each is made once per call.
class Bounds {
public:
    py::handle operator()(double bound) {
        auto [slot, added] = made_.try_emplace(std::bit_cast<std::uint64_t>(bound));
        if (added) slot->second = py::float_(bound);
        return slot->second;
    }

private:
    std::unordered_map<std::uint64_t, py::object> made_;
};

// The buckets of a histogram as a new dict, ascending by bound.
py::dict bucket_dict(const exposition::Metric &metric, Bounds &bounds) {
    py::dict buckets;
    if (!metric.bounds_unordered) {
        for (const exposition::Bucket &b : metric.buckets) {
            py::float_ count(b.count);
            if (PyDict_SetItem(buckets.ptr(), bounds(b.bound).ptr(), count.ptr()) < 0) throw py::error_already_set();
        }
        return buckets;
    }
    // A NaN bound: the order is whatever the interpreter's sort makes of it.
    py::list pairs;
    for (const exposition::Bucket &b : metric.buckets) pairs.append(py::make_tuple(b.bound, b.count));
    if (PyList_Sort(pairs.ptr()) < 0) throw py::error_already_set();
    for (py::handle pair : pairs) buckets[pair[py::int_(0)]] = pair[py::int_(1)];
    return buckets;
}

py::object record_of(const exposition::Metric &metric, py::handle metric_value, py::handle histogram, Bounds &bounds) {
    if (!metric.histogram) return records::metric_value(metric_value, metric.value);
    return records::histogram(histogram, bucket_dict(metric, bounds), metric.sum, metric.count);
}

// The cyclic garbage collector held off while a scrape's records are made.
// They are new objects that nothing else reaches until the call returns, so
// none of them can be garbage yet, but every collection that came due while
// the tree grew walked all of it again: building grew faster than the scrape.
// Held only while no Python code runs (the module's own record classes), so no
// other thread runs meanwhile; the collector resumes as it was, and collects
// the records, should they outlive the call, as it collects any new objects.
class CollectionsHeldOff {
public:
    explicit CollectionsHeldOff(bool hold) : held_(hold && PyGC_Disable()) {}
    ~CollectionsHeldOff() {
        if (held_) PyGC_Enable();
    }
    CollectionsHeldOff(const CollectionsHeldOff &) = delete;
    CollectionsHeldOff &operator=(const CollectionsHeldOff &) = delete;

private:
    bool held_;
};

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    glue::setitem(mapping, key, value);
}

// The parsed tables as records: VLLMStats(), a ModelMetrics() per model, each
// metric filed as add_metric files it.
py::object stats_records(const exposition::Stats &parsed, int kind) {
    py::object stats_class = glue::global("VLLMStats");
    py::object model_metrics = glue::global("ModelMetrics");
    py::object metric_value = glue::global("MetricValue");
    py::object histogram = glue::global("Histogram");
    CollectionsHeldOff held_off(records::own_classes(metric_value, histogram, model_metrics, stats_class));
    records::Container stats = records::vllm_stats(stats_class);
    Texts texts(kind);
    Bounds bounds;
    for (const auto &[model_name, tables] : parsed.items()) {
        records::Container model = records::model_metrics(model_metrics);
        set_item(stats.members, texts(model_name), model.record);
        for (const auto &[type_word, table] : tables.metrics.items()) {
            py::dict named;
            for (const auto &[name, metric] : table.items())
                set_item(named, texts.recurring(name), record_of(metric, metric_value, histogram, bounds));
            set_item(model.members, texts.recurring(type_word), named);
        }
    }
    return stats.record;
}

py::object parse_vllm_stats(py::str text) {
    const exposition::Text units = units_of(text);  // the argument keeps the text alive
    exposition::Stats parsed;
    exposition::Failure failure;
    bool read;
    {
        py::gil_scoped_release unlocked;
        read = exposition::read_stats(units, parsed, failure);
    }
    if (!read) raise_failure(failure, units.kind);
    return stats_records(parsed, units.kind);
}

}  // namespace

GLUE_MODULE(parser, m) {
    m.attr("BaseModel") = glue::import_from("pydantic", "BaseModel");
    m.attr("Field") = glue::import_from("pydantic", "Field");
    m.attr("model_serializer") = glue::import_from("pydantic", "model_serializer");
    records::define(m);

    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), float_type = builtins.attr("float");
    py::object dict_type = builtins.attr("dict"), tuple_type = builtins.attr("tuple");
    glue::def(m, "parse_vllm_line", parse_vllm_line, {glue::text("line").annotated(str_type)},
              "Parse a single vLLM metric line.",
              tuple_type[py::make_tuple(str_type, float_type, dict_type[py::make_tuple(str_type, str_type)])]);
    glue::def(m, "parse_vllm_stats", parse_vllm_stats, {glue::text("text").annotated(str_type)},
              "Parse vLLM stats text into structured format.", m.attr("VLLMStats"));
}
