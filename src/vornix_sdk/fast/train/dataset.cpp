// vornix_sdk.fast.train.dataset: a saved chat dataset and a recipe's
// preprocessor become chat-template prompts (VornixDataset) and token batches
// whose labels are masked up to the response template (VornixDataCollator).
#include "recipe_files.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// The interpreter's assertions are off under its optimisation flag; so are ours.
bool assertions_enabled = true;

// Works on anything that supports Python's `in`, so it serves the item dicts, the gathered columns
// and the encodings that tokenizers and processors return.
bool has_key(py::handle mapping, const char *key) { return glue::contains(mapping, py::str(key)); }

std::string text_form(py::handle value) { return glue::utf8(py::str(value)); }

// An assertion whose message is built only when it fails.
template <class Message>
void check(bool holds, Message message) {
    // This does not look at assertions_enabled itself. Callers test the flag first, which also
    // skips evaluating the condition.
    if (!holds) glue::raise(PyExc_AssertionError, message());
}

// Everything but the last element, as `sequence[:-1]` gives it.
py::object all_but_last(py::handle sequence) {
    // For a list this makes a new list that still shares its message dicts, so changing a
    // message's content afterwards shows through both lists. An empty sequence stays empty.
    return sequence[py::slice(std::nullopt, -1, std::nullopt)];
}

// ---------------------------------------------------------------------------
// Batch encoders
// ---------------------------------------------------------------------------

// Fast tokenizers hand `max_length` to their Rust back end as an unsigned
// 64-bit size.  A `model_max_length` above that (Transformers' "no limit"
// placeholder is about 1e30) bounds nothing and would only make the back end
// raise, so such a value is not passed, and truncation is not asked for.
bool is_real_bound(py::handle max_length) {
    // A value that is neither int nor float, None included, counts as a bound and is handed on
    // unchanged.
    if (!PyLong_Check(max_length.ptr()) && !PyFloat_Check(max_length.ptr())) return true;
    // Built on the first call and kept for the life of the process, so the comparison below needs
    // no new integer each time.
    static PyObject *largest = PyLong_FromUnsignedLongLong(std::numeric_limits<std::uint64_t>::max());
    // The test is strict: 4096 and 2**64 - 1 itself are real bounds, while 1e30 is not.
    return !glue::compare_identity_first(max_length, largest, Py_GT);
}

// The keywords of every encoding call after its inputs: tensors, the
// tokenizer's own length bound (read now), and padding when asked for.
void add_encoding_settings(py::dict &keywords, py::handle tokenizer, bool padding) {
    keywords["return_tensors"] = "pt";
    py::object max_length = tokenizer.attr("model_max_length");
    // Both keywords are set or neither is. Without a real bound a long prompt is encoded at its
    // full length.
    if (is_real_bound(max_length)) {
        keywords["max_length"] = max_length;
        keywords["truncation"] = true;
    }
    // A batch needs padding because rows of different lengths cannot form one tensor.
    // get_sample_by_index encodes a single prompt and passes false, so no pad tokens enter the
    // length it reports.
    if (padding) keywords["padding"] = true;
}

// Every image of the batch, item by item, without the none entries.
py::list batch_images(py::handle per_item_images) {
    // Item boundaries are lost but order is kept: [[a, None], [b]] becomes [a, b]. An item's entry
    // must itself be iterable, so None in place of a whole list raises TypeError.
    py::list images;
    for (py::handle entry : py::iter(per_item_images))
        for (py::handle image : py::iter(entry))
            if (!image.is_none()) images.append(image);
    return images;
}

// `values` is the dict of columns built by gather_columns, so "prompt" is a list with one string
// per item. An "images" column may be present and is ignored.
py::object default_encoder(py::object tokenizer, py::object processor, py::object values) {
    if (assertions_enabled) {
        check(processor.is_none(), [&] { return "Processor is not supported for default encoder: " + text_form(processor); });
        check(has_key(values, "prompt"), [&] { return "Prompts are not found in the values: " + text_form(values); });
    }
    py::dict keywords;
    add_encoding_settings(keywords, tokenizer, true);
    return tokenizer(values["prompt"], **keywords);
}

// Shared body of the two image encoders; `missing_processor` is the assertion text that tells them
// apart. The tokenizer is read just for its length bound, and the processor does the encoding.
py::object encode_with_images(py::handle tokenizer, py::handle processor, py::handle values,
                              const char *missing_processor) {
    if (assertions_enabled) {
        check(!processor.is_none(), [&] { return std::string(missing_processor); });
        check(has_key(values, "images"), [&] { return "Images are not found in the values: " + text_form(values); });
        check(has_key(values, "prompt"), [&] { return "Prompts are not found in the values: " + text_form(values); });
    }
    // The processor gets one flat list for the whole batch, so the images must stand in the same
    // order as the prompts they belong to.
    py::list images = batch_images(values["images"]);
    py::dict keywords;
    keywords["text"] = values["prompt"];
    keywords["images"] = images;
    add_encoding_settings(keywords, tokenizer, true);
    return processor(**keywords);
}

py::object default_image_encoder(py::object tokenizer, py::object processor, py::object values) {
    py::object encoding =
        encode_with_images(tokenizer, processor, values, "Processor is required for default image encoder");
    // Processors that tile images give pixel values a leading batch dimension of
    // their own; the model takes at most five.
    if (has_key(encoding, "pixel_values")) {
        py::object pixel_values = encoding["pixel_values"];
        // For example, a shape of (1, 2, 5, 3, 336, 336) has six dimensions and becomes (2, 5, 3,
        // 336, 336). squeeze(0) drops the first dimension when its size is 1 and leaves the shape
        // alone otherwise.
        if (py::int_(pixel_values.attr("ndim")).cast<long>() > 5) {
            encoding["pixel_values"] = pixel_values.attr("squeeze")(0);
            // The image sizes lose the same leading dimension, so that they stay in step with the
            // pixel values. This expects "image_sizes" to be present whenever the pixel values are
            // squeezed.
            encoding["image_sizes"] = encoding["image_sizes"].attr("squeeze")(0);
        }
    }
    return encoding;
}

// Unlike default_image_encoder, this returns the pixel values in whatever shape the processor gave
// them.
py::object qwen_vl_encoder(py::object tokenizer, py::object processor, py::object values) {
    return encode_with_images(tokenizer, processor, values, "Processor is required for qwen vl encoder");
}

// The encoders are fetched by their module names, so rebinding one of them in Python changes what
// is returned. The first test is for None and not for falsity, which is why collator_torch_call
// turns a false processor into None beforehand.
py::object get_encoder(py::object processor, py::object /*tokenizer*/) {
    if (processor.is_none()) return glue::global("default_encoder");
    if (py::isinstance(processor, glue::global("Qwen2_5_VLProcessor"))) return glue::global("qwen_vl_encoder");
    return glue::global("default_image_encoder");
}

py::str detect_processor_type(py::object processor) {
    return py::isinstance(processor, glue::global("Qwen2_5_VLProcessor")) ? py::str("qwen2_5_vl")
                                                                           : py::str("default");
}

// Asks through the module's Python name instead of calling the C++ function, so a replacement
// there is honoured. A processor of None gives "default" and therefore false.
bool is_qwen_vl(py::handle processor) {
    return py::str(glue::global("detect_processor_type")(processor)).equal(py::str("qwen2_5_vl"));
}

// ---------------------------------------------------------------------------
// Response-template masking
// ---------------------------------------------------------------------------

constexpr std::ptrdiff_t no_match = -1;

// The value as a 64-bit integer when it is exactly an int in that range.
std::optional<std::int64_t> exact_int64(py::handle value) {
    // The exact check leaves out int subclasses, so True is not taken for 1. Such values go to the
    // tensor path, where the library decides their meaning.
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Out-of-range values are reported through the flag and not as a Python exception. The
    // returned -1 cannot serve as the signal, because -1 is a legitimate value.
    if (overflow != 0) return std::nullopt;
    return result;
}

// The template ids as 64-bit integers when every one is exactly an int in
// that range (as the tokenizer gives them); none otherwise.
std::optional<std::vector<std::int64_t>> exact_token_ids(py::handle ids) {
    // One unsuitable id discards the whole result. An empty sequence yields an empty vector, not
    // none, so the caller has to test for emptiness separately.
    std::vector<std::int64_t> result;
    for (py::handle id : py::iter(ids)) {
        std::optional<std::int64_t> value = exact_int64(id);
        if (!value) return std::nullopt;
        result.push_back(*value);
    }
    return result;
}

// For each row of a rows x columns block of token ids: the position just past
// the first full occurrence of the template, or no_match.
std::vector<std::ptrdiff_t> find_response_ends(const std::int64_t *ids, std::size_t rows, std::size_t columns,
                                               const std::vector<std::int64_t> &response) {
    std::vector<std::ptrdiff_t> ends(rows, no_match);
    // The loop touches raw memory and C++ vectors and no Python object, so other threads may run
    // meanwhile. The caller must keep the tensor that owns `ids` alive until this returns.
    py::gil_scoped_release unlocked;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t *row = ids + r * columns;
        // With row [5, 7, 8, 9, 7, 8] and template [7, 8] the search stops at offset 1, so the end
        // is 1 + 2 = 3 and the later occurrence is ignored. A template longer than the row finds
        // nothing.
        const std::int64_t *start = std::search(row, row + columns, response.begin(), response.end());
        // std::search returns the end of the row when it finds nothing. An empty template would
        // instead match at offset 0, which is why mask_up_to_response keeps empty templates off
        // this path.
        if (start != row + columns) ends[r] = (start - row) + static_cast<std::ptrdiff_t>(response.size());
    }
    return ends;
}

// Sets every position before each row's end (the whole row without a match) to `ignore_index`.
void mask_prompts(std::int64_t *ids, std::size_t rows, std::size_t columns, const std::vector<std::ptrdiff_t> &ends,
                  std::int64_t ignore_index) {
    py::gil_scoped_release unlocked;
    for (std::size_t r = 0; r < rows; ++r) {
        std::int64_t *row = ids + r * columns;
        // An end of 3 in a row of 6 masks positions 0 to 2 and keeps 3 to 5 as labels. no_match
        // has to be tested before the cast, since -1 converted to an unsigned size would run far
        // beyond the row.
        std::size_t masked = ends[r] == no_match ? columns : static_cast<std::size_t>(ends[r]);
        std::fill(row, row + masked, ignore_index);
    }
}

void warn_no_response(py::handle self, py::handle batch, std::size_t row) {
    py::object tokenizer = self.attr("tokenizer");
    // Decodes the input ids and not the labels, because labels can hold the ignore index, which
    // need not be a token the tokenizer can decode.
    py::object instance = tokenizer.attr("decode")(batch["input_ids"][py::int_(row)]);
    py::str message = py::str("Could not find response key `") + py::str(self.attr("response_template")) +
                      py::str("` in the following instance: ") + py::str(instance) +
                      py::str(". This instance will be ignored in loss calculation. Note, if this happens often, "
                              "consider increasing the `max_seq_length`.");
    // Under a warnings filter that turns warnings into errors this call raises, and the exception
    // passes through the masking functions to the collator's caller.
    glue::global("warnings").attr("warn")(message, py::handle(PyExc_UserWarning));
}

// The labels (64-bit ids) as a contiguous CPU block: the tensor itself as a
// rule, else a copy that is written back afterwards.
py::object searchable_ids(py::handle labels) {
    // Both conditions matter: the native search dereferences the data pointer, which needs host
    // memory, and it steps from row to row by `columns`, which needs a layout without gaps.
    bool usable = py::str(labels.attr("device").attr("type")).equal(py::str("cpu")) &&
                  glue::truthy(labels.attr("is_contiguous")());
    if (usable) return py::reinterpret_borrow<py::object>(labels);
    return labels.attr("to")("device"_a = "cpu").attr("contiguous")();
}

// The masking written with the tensor operations that define it, for what the
// native search does not take (labels of another type than 64-bit integers,
// template ids or an ignore index that are not plain 64-bit integers, an empty
// template): the tensor library's comparison, equality test and assignment
// decide what such values mean (an ignore index of -100.0 masks with -100,
// none fails with the library's own TypeError), row by row, each row searched
// before it is masked.
void mask_with_tensor_steps(py::handle self, py::handle batch) {
    py::object torch = glue::global("torch");
    py::object labels = batch["labels"];
    py::object template_ids = self.attr("response_token_ids");
    py::object ignore_index = self.attr("ignore_index");
    const auto rows = py::cast<std::size_t>(labels.attr("shape")[py::int_(0)]);
    for (std::size_t r = 0; r < rows; ++r) {
        py::object row = labels[py::int_(r)];
        // An empty list of template ids raises IndexError here. A batch without rows never reaches
        // this line.
        py::object first_id = template_ids[py::int_(0)];
        // The comparison result is kept as an object because for a tensor it is an elementwise
        // mask, not a single truth value. Its nonzero positions are the places where a template
        // could start.
        py::object matches_first = glue::checked(PyObject_RichCompare(row.ptr(), first_id.ptr(), Py_EQ));
        py::object candidates = matches_first.attr("nonzero")("as_tuple"_a = true)[py::int_(0)];
        py::ssize_t n = py::len(template_ids);
        py::object response, end = py::none();
        for (py::handle candidate : candidates) {
            py::ssize_t start = py::cast<py::ssize_t>(py::int_(py::reinterpret_borrow<py::object>(candidate)));
            // Built at the row's first candidate, so a row without the first template id does not
            // create it. It sits on the labels' device because torch.equal needs both tensors on
            // the same one.
            if (!response) response = torch.attr("tensor")(template_ids, "device"_a = labels.attr("device"));
            // Near the end of a row the slice comes out shorter than the template: start 5 in a
            // row of 6 with n = 2 gives one element. torch.equal answers false for differing
            // sizes, so a cut-off template is no match.
            py::object window = labels[py::make_tuple(r, py::slice(start, start + n, 1))];
            if (glue::truthy(torch.attr("equal")(window, response))) {
                end = py::int_(start + n);
                break;
            }
        }
        if (end.is_none()) warn_no_response(self, batch, r);
        // When nothing matched, `end` is still None and the slice covers the whole row; otherwise
        // it covers the positions before `end`. The assignment writes into the labels tensor
        // itself.
        labels[py::make_tuple(r, py::slice(py::none(), end, py::none()))] = ignore_index;
    }
}

// Labels up to the end of each row's first response template become the
// ignore index; a row without the template is ignored whole, with a warning.
void mask_up_to_response(py::handle self, py::handle batch) {
    py::object labels = batch["labels"];
    std::optional<std::vector<std::int64_t>> response = exact_token_ids(self.attr("response_token_ids"));
    std::optional<std::int64_t> ignore_index = exact_int64(self.attr("ignore_index"));
    // The native path reads and writes raw 64-bit integers, so the template, the ignore index and
    // the tensor's type must all fit that form. Torch's dtypes are single shared objects, so
    // comparing identity is enough.
    bool native = response && !response->empty() && ignore_index &&
                  py::object(labels.attr("dtype")).is(glue::global("torch").attr("int64"));
    if (!native) return mask_with_tensor_steps(self, batch);

    py::object ids = searchable_ids(labels);
    py::object shape = ids.attr("shape");
    const auto rows = py::cast<std::size_t>(shape[py::int_(0)]);
    const auto columns = py::cast<std::size_t>(shape[py::int_(1)]);

    // data_ptr() gives the address as a plain integer and holds no reference. `ids` must therefore
    // stay in scope until the masking is done.
    auto *data = reinterpret_cast<std::int64_t *>(py::cast<std::uintptr_t>(ids.attr("data_ptr")()));
    std::vector<std::ptrdiff_t> ends = find_response_ends(data, rows, columns, *response);
    // The warnings are issued between searching and masking, while the interpreter lock is held
    // again. If one of them raises, no label has been changed yet.
    for (std::size_t r = 0; r < rows; ++r)
        if (ends[r] == no_match) warn_no_response(self, batch, r);
    mask_prompts(data, rows, columns, ends, *ignore_index);
    // When searchable_ids had to make a copy, the masking happened in that copy. Without this
    // write-back the batch would keep its unmasked labels.
    if (!ids.is(labels)) labels.attr("copy_")(ids);
}

// ---------------------------------------------------------------------------
// VornixDataCollator
// ---------------------------------------------------------------------------

void collator_init(py::object self, py::object tokenizer, py::object response_template, py::object processor) {
    // The base initialiser has to run first: response_template, read back below, and ignore_index,
    // read during masking, are not set by this class.
    glue::super(self).attr("__init__")("tokenizer"_a = tokenizer, "response_template"_a = response_template);
    self.attr("tokenizer") = tokenizer;
    self.attr("processor") = processor;
    // A false processor is recorded as "default" without asking detect_processor_type.
    self.attr("processor_type") =
        glue::truthy(processor) ? py::object(glue::global("detect_processor_type")(processor)) : py::str("default");
    // Special tokens are left out because a start token prepended to the template would not occur
    // in the middle of a prompt, and the search would then fail for rows that do contain the
    // template.
    self.attr("response_token_ids") =
        self.attr("tokenizer").attr("encode")(self.attr("response_template"), "add_special_tokens"_a = false);
}

// One list per key of the first item, holding every item's value in item order.
py::dict gather_columns(py::handle examples) {
    py::dict columns;
    // The first item fixes the set of keys, and an empty batch fails on this lookup. Two items
    // {"prompt": a, "idx": 0} and {"prompt": b, "idx": 1} become {"prompt": [a, b], "idx": [0,
    // 1]}.
    for (py::handle key : py::iter(examples[py::int_(0)])) columns[key] = py::list();
    for (py::handle item : py::iter(examples)) {
        for (py::handle key : py::iter(item)) {
            // A strict lookup: a later item with a key that the first one lacks raises KeyError
            // instead of starting a misaligned column.
            py::object column = glue::checked(PyObject_GetItem(columns.ptr(), key.ptr()));
            if (PyList_Append(column.ptr(), py::object(item[key]).ptr()) < 0) throw py::error_already_set();
        }
    }
    return columns;
}

// Removes the column as well as returning it, so bookkeeping keys do not reach the encoder. A
// missing key raises KeyError.
py::object take_column(py::dict &columns, const char *key) {
    py::str name(key);
    py::object column = glue::checked(PyObject_GetItem(columns.ptr(), name.ptr()));
    if (PyObject_DelItem(columns.ptr(), name.ptr()) < 0) throw py::error_already_set();
    return column;
}

// The items' sample indices, in item order; the key is deleted from each item.
py::list take_indices(py::handle examples) {
    // This changes the caller's items, so it has to run after gather_columns; otherwise the "idx"
    // column that collator_torch_call removes would not exist.
    py::list indices;
    for (py::handle item : py::iter(examples)) {
        if (!has_key(item, "idx")) continue;
        indices.append(item["idx"]);
        if (PyObject_DelItem(item.ptr(), py::str("idx").ptr()) < 0) throw py::error_already_set();
    }
    return indices;
}

py::object collator_torch_call(py::object self, py::object examples) {
    py::dict columns = gather_columns(examples);
    // The first item's flag stands for the whole batch, so items from datasets in different modes
    // should not be mixed.
    py::object eval_mode = take_column(columns, "eval_mode")[py::int_(0)];
    // The returned column is dropped on purpose; the indices are collected from the items
    // themselves further down.
    take_column(columns, "idx");

    // A processor that is false (a text-only model's handle may carry one) counts as none.
    py::object processor = self.attr("processor");
    // get_encoder and the encoders' assertions test for None, so a false but non-None processor
    // would otherwise select an image encoder.
    if (!glue::truthy(processor)) processor = py::none();
    py::object tokenizer = self.attr("tokenizer");
    py::object encoder = glue::global("get_encoder")(processor, tokenizer);
    py::object batch = encoder(tokenizer, processor, columns);

    // The clone gives the labels their own storage. Masking works in place and would otherwise
    // overwrite the input ids too.
    batch["labels"] = batch["input_ids"].attr("clone")();
    mask_up_to_response(self, batch);

    // Sample-index hand-off: in evaluation mode column 0 of the labels carries each item's index.
    py::list indices = take_indices(examples);
    // This has to follow the masking, which would replace column 0 with the ignore index in rows
    // where the prompt is masked. Whoever reads the labels in evaluation mode must treat that
    // column as indices and not as token ids.
    if (!indices.empty() && glue::truthy(eval_mode)) {
        py::object labels = batch["labels"];
        // Items with indices 12 and 7 give labels[0][0] = 12 and labels[1][0] = 7.
        labels[py::make_tuple(py::slice(), 0)] = glue::global("torch").attr("tensor")(indices);
    }
    return batch;
}

// ---------------------------------------------------------------------------
// VornixDataset
// ---------------------------------------------------------------------------

void dataset_init(py::object self, py::object data, py::object tokenizer, py::object preprocessor,
                  py::object processor, py::object is_test, py::object max_eval_samples, py::object eval_mode) {
    self.attr("data") = data;
    self.attr("num_samples") = py::int_(py::len(data));
    self.attr("tokenizer") = tokenizer;
    self.attr("processor") = processor;
    self.attr("preprocessor") = preprocessor;
    self.attr("eval_mode") = eval_mode;
    self.attr("print_eos_warning") = true;
    // The cap applies to test sets alone, and None means no cap. With a limit of 1000, 5000 rows
    // report a length of 1000 and 300 rows stay at 300. It lowers the reported length without
    // cutting `data`.
    if (!max_eval_samples.is_none() && glue::truthy(is_test)) {
        if (glue::compare_identity_first(self.attr("num_samples"), max_eval_samples, Py_GT))
            self.attr("num_samples") = max_eval_samples;
    }
}

py::object dataset_len(py::object self) { return self.attr("num_samples"); }

// The preprocessor's record for the row at `idx` and its messages as plain
// {"role", "content"} mappings.
struct Sample {
    py::object record;
    py::list messages;
};

Sample read_sample(py::handle self, py::handle idx) {
    // The index goes straight to the underlying data and is not compared with num_samples.
    py::object row = self.attr("data")[idx];
    Sample sample{self.attr("preprocessor")(row), py::list()};
    for (py::handle message : py::iter(sample.record.attr("messages"))) {
        // New dicts are built on each read, so add_image_placeholder can rewrite a message's
        // content without altering the preprocessor's record or a later read of the same row.
        py::dict chat_message;
        chat_message["role"] = message.attr("role").attr("value");
        chat_message["content"] = message.attr("content");
        sample.messages.append(chat_message);
    }
    return sample;
}

// Returns text and not token ids, since encoding happens later with the length bound applied. The
// generation prompt opens the assistant's turn, which evaluation needs and a finished training
// conversation does not.
py::object render(py::handle renderer, py::handle messages, bool add_generation_prompt) {
    return renderer.attr("apply_chat_template")(messages, "tokenize"_a = false,
                                                "add_generation_prompt"_a = add_generation_prompt);
}

// Training prompts end with the end-of-sequence token.
py::object with_end_of_sequence(py::handle self, py::object prompt) {
    py::object eos_token = self.attr("tokenizer").attr("eos_token");
    // Whitespace is stripped for the test alone, so a template that ends with the token and a
    // newline does not get a second token. The prompt itself is returned unstripped.
    if (eos_token.is_none() || glue::truthy(prompt.attr("strip")().attr("endswith")(eos_token))) return prompt;
    self.attr("print_eos_warning") = false;
    return prompt + eos_token;
}

// The messages on their way to the chat template: images placed when the
// model has a processor, then the template hook.
py::object prepared_messages(py::handle self, py::object messages, const Sample &sample) {
    // Both steps are called through `self`, so a subclass can override them. Placeholders are
    // placed first, so the template hook sees the messages with their images already announced.
    if (glue::truthy(self.attr("processor")))
        messages = self.attr("add_image_placeholder")(messages, sample.record.attr("images"));
    return self.attr("format_messages_for_template")(messages);
}

py::object dataset_getitem(py::object self, py::object idx) {
    Sample sample = read_sample(self, idx);
    py::object eval_mode = self.attr("eval_mode");
    py::object prompt;
    if (glue::truthy(eval_mode)) {
        // Evaluation leaves out the last message, the answer to be produced, and ends the prompt
        // where the assistant would begin. No end-of-sequence token is added, since the text is
        // meant to be continued.
        py::object messages = prepared_messages(self, all_but_last(sample.messages), sample);
        prompt = render(self.attr("tokenizer"), messages, true);
    } else {
        py::object messages = prepared_messages(self, sample.messages, sample);
        py::object processor = self.attr("processor");
        // For Qwen2.5-VL the content of the first user message may now be a list of typed entries,
        // and in training the processor's own chat template renders it.
        py::object renderer = is_qwen_vl(processor) ? processor : py::object(self.attr("tokenizer"));
        prompt = with_end_of_sequence(self, render(renderer, messages, false));
    }
    py::dict item;
    // The collator relies on these keys: it removes "eval_mode" and "idx" and passes "prompt" and
    // "images" on to the encoder.
    item["prompt"] = prompt;
    item["images"] = sample.record.attr("images");
    item["idx"] = idx;
    item["eval_mode"] = eval_mode;
    return item;
}

py::str png_data_url(py::handle image) {
    // The image is written to memory, not to disk. It needs a PIL-style save method that accepts a
    // file object and a format.
    py::object buffer = glue::import("io").attr("BytesIO")();
    image.attr("save")(buffer, "format"_a = "PNG");
    py::object encoded = glue::import("base64").attr("b64encode")(buffer.attr("getvalue")());
    return py::str("data:image/png;base64,") + encoded.attr("decode")();
}

// Edits the chosen message in place and returns the same list. Running it twice on the same
// messages would announce the images twice.
py::object dataset_add_image_placeholder(py::object self, py::object messages, py::object images) {
    py::object user;
    for (py::handle message : py::iter(messages)) {
        if (py::object(message["role"]).equal(py::str("user"))) {
            user = py::reinterpret_borrow<py::object>(message);
            break;
        }
    }
    // This test precedes the one for images, so a sample without a user message prints the warning
    // even when it has no images.
    if (!user) {
        glue::global("print")("[yellow]Warning: No user message found in the sample[/yellow]");
        return messages;
    }
    if (!glue::truthy(images)) return messages;

    if (is_qwen_vl(self.attr("processor"))) {
        py::list entries;
        for (py::handle image : py::iter(images)) {
            py::dict entry;
            entry["type"] = "image";
            entry["image"] = png_data_url(image);
            entries.append(entry);
        }
        py::dict text_entry;
        text_entry["type"] = "text";
        // The original content is read here, before it is replaced below. One image and the text
        // "Hi" give an image entry followed by {"type": "text", "text": "Hi"}.
        text_entry["text"] = py::object(user["content"]);
        entries.append(text_entry);
        user["content"] = entries;
    } else {
        std::string prefix;
        const std::size_t count = py::len(images);
        // Numbering starts at 1: two images and the text "Compare" give
        // "<|image_1|>\n<|image_2|>\nCompare".
        for (std::size_t n = 1; n <= count; ++n) prefix += "<|image_" + std::to_string(n) + "|>\n";
        user["content"] = py::str(prefix) + py::object(user["content"]);
    }
    return messages;
}

// Returns the messages unchanged by default; a subclass can override it to reshape them for a
// particular chat template.
py::object dataset_format_messages_for_template(py::object /*self*/, py::object messages) { return messages; }

py::object dataset_get_sample_by_index(py::object self, py::object idx) {
    Sample sample = read_sample(self, idx);
    py::object processor = self.attr("processor");
    py::object tokenizer = self.attr("tokenizer");
    py::object messages = sample.messages;
    if (glue::truthy(processor)) messages = self.attr("add_image_placeholder")(messages, sample.record.attr("images"));
    // The last message is dropped for the prompt alone; the returned `messages` still include it,
    // along with any image placeholders.
    py::object prompt_messages = self.attr("format_messages_for_template")(all_but_last(messages));
    py::object prompt = render(tokenizer, prompt_messages, true);

    py::dict keywords;
    py::object encoding;
    if (glue::truthy(processor)) {
        keywords["text"] = prompt;
        keywords["images"] = sample.record.attr("images");
        // Truncation still applies, so under a bound of 4096 a prompt of 5000 tokens is normally
        // reported as 4096.
        add_encoding_settings(keywords, tokenizer, false);
        encoding = processor(**keywords);
    } else {
        add_encoding_settings(keywords, tokenizer, false);
        encoding = tokenizer(prompt, **keywords);
    }
    // The encoding is a tensor of shape (1, tokens) even for a single prompt, so the length is
    // dimension 1.
    py::object prompt_length = encoding["input_ids"].attr("shape")[py::int_(1)];
    return py::make_tuple(messages, prompt_length);
}

// ---------------------------------------------------------------------------
// Loading from a recipe
// ---------------------------------------------------------------------------

py::object load_dataset(py::object dataset_path, py::object tokenizer, py::object recipe_path, py::object processor,
                        py::object max_eval_samples, py::object eval_mode) {
    recipe::PreprocessorFiles files = recipe::read_preprocessor_files(recipe_path);
    py::object fn_name = files.meta["fn_name"];
    // The recipe is read and its function loaded before the dataset is opened, so a broken recipe
    // raises before any dataset is loaded. Both splits share the resulting preprocessor.
    py::object preprocessor = glue::global("load_code_from_string")(files.source_code, fn_name);

    py::object dataset = glue::global("load_from_disk")(dataset_path);
    py::object VornixDataset = glue::global("VornixDataset");
    py::object train_set = VornixDataset(dataset["train"], tokenizer, preprocessor, "processor"_a = processor,
                                         "eval_mode"_a = eval_mode);
    // is_test is what makes max_eval_samples take effect; the training set above is given neither.
    // The saved dataset must contain both a "train" and a "test" split.
    py::object test_set = VornixDataset(dataset["test"], tokenizer, preprocessor, "processor"_a = processor,
                                        "is_test"_a = true, "max_eval_samples"_a = max_eval_samples,
                                        "eval_mode"_a = eval_mode);
    py::object response_template = glue::global("detect_response_template")(tokenizer);
    py::object collator = glue::global("VornixDataCollator")(
        "tokenizer"_a = tokenizer, "response_template"_a = response_template, "processor"_a = processor);
    return py::make_tuple(train_set, test_set, collator);
}

void define_collator(py::module_ &m) {
    // The base class is read from the module, so the import that sets it must already have run.
    glue::Class cls(m, "VornixDataCollator", py::make_tuple(m.attr("DataCollatorForCompletionOnlyLM")),
                    "Collates chat dataset items into a token batch whose labels are masked up to the end of the "
                    "response template; in evaluation mode column 0 of the labels holds each item's sample index.");
    cls.def("__init__", collator_init,
            {glue::any("self"), glue::any("tokenizer"), glue::any("response_template"),
             glue::any("processor") = py::none()});
    // The base collator's call dispatches to torch_call when working with PyTorch tensors, so
    // overriding this one method is enough to replace how batches are built.
    cls.def("torch_call", collator_torch_call, {glue::any("self"), glue::any("examples")},
            "Encode the items and add the masked labels.");
    cls.finish();
}

void define_dataset(py::module_ &m) {
    glue::Class cls(m, "VornixDataset", py::make_tuple(m.attr("Dataset")),
                    "One split of a saved chat dataset as chat-template prompts built on access.");
    cls.def("__init__", dataset_init,
            {glue::any("self"), glue::any("data"), glue::any("tokenizer"), glue::any("preprocessor"),
             glue::any("processor") = py::none(), glue::any("is_test") = false,
             glue::any("max_eval_samples") = 1000, glue::any("eval_mode") = false});
    cls.def("__len__", dataset_len, {glue::any("self")});
    cls.def("add_image_placeholder", dataset_add_image_placeholder,
            {glue::any("self"), glue::any("messages"), glue::any("images")},
            "Announce the sample's images in its first user message.");
    cls.def("format_messages_for_template", dataset_format_messages_for_template,
            {glue::any("self"), glue::any("messages")}, "The messages as the chat template receives them.");
    cls.def("__getitem__", dataset_getitem, {glue::any("self"), glue::any("idx")});
    cls.def("get_sample_by_index", dataset_get_sample_by_index, {glue::any("self"), glue::any("idx")},
            "The sample's messages and the token length of its evaluation prompt.");
    cls.finish();
}

}  // namespace

GLUE_MODULE(dataset, m) {
    // Read once at import: any optimisation level above 0 turns the encoders' checks off for the
    // life of the process.
    assertions_enabled = py::int_(glue::import("sys").attr("flags").attr("optimize")).cast<long>() == 0;

    // These assignments provide the names that the functions above look up through glue::global,
    // and the two base classes. They must come before define_collator and define_dataset, which
    // read those bases straight away.
    m.attr("Dataset") = glue::import_from("torch.utils.data", "Dataset");
    m.attr("DataCollatorForCompletionOnlyLM") = glue::import_from("trl", "DataCollatorForCompletionOnlyLM");
    m.attr("load_from_disk") = glue::import_from("datasets", "load_from_disk");
    m.attr("detect_response_template") = glue::import_from("vornix_sdk.utils.model", "detect_response_template");
    m.attr("os") = glue::import("os");
    m.attr("json") = glue::import("json");
    m.attr("load_code_from_string") = glue::import_from("vornix_sdk.fast.inspect", "load_code_from_string");
    m.attr("torch") = glue::import("torch");
    m.attr("print") = glue::import_from("rich", "print");
    m.attr("Qwen2_5_VLProcessor") = glue::import_from("transformers", "Qwen2_5_VLProcessor");
    m.attr("warnings") = glue::import("warnings");

    glue::def(m, "load_dataset", load_dataset,
              {glue::any("dataset_path"), glue::any("tokenizer"), glue::any("recipe_path"),
               glue::any("processor") = py::none(), glue::any("max_eval_samples") = 1000,
               glue::any("eval_mode") = false},
              "Build the training set, the test set and the collator from a saved dataset and a recipe.");
    glue::def(m, "default_encoder", default_encoder,
              {glue::any("tokenizer"), glue::any("processor"), glue::any("values")},
              "Encode a batch's prompts with the tokenizer alone.");
    glue::def(m, "default_image_encoder", default_image_encoder,
              {glue::any("tokenizer"), glue::any("processor"), glue::any("values")},
              "Encode a batch's prompts and images with a multimodal processor.");
    glue::def(m, "qwen_vl_encoder", qwen_vl_encoder,
              {glue::any("tokenizer"), glue::any("processor"), glue::any("values")},
              "Encode a batch's prompts and images with a Qwen2.5-VL processor.");
    glue::def(m, "get_encoder", get_encoder, {glue::any("processor"), glue::any("tokenizer")},
              "The batch encoder that suits the processor.");
    define_collator(m);
    glue::def(m, "detect_processor_type", detect_processor_type, {glue::any("processor")},
              "\"qwen2_5_vl\" for a Qwen2.5-VL processor, else \"default\".");
    define_dataset(m);
}
