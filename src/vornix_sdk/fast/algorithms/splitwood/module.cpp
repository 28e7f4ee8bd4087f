// vornix_sdk.fast.algorithms.splitwood: an isolation-forest outlier detector
// on NumPy alone.  IsolationForest grows random isolation trees of
// IsolationTreeNode objects on random row subsamples (fit), scores rows by
// their mean path length (decision_function) and labels them against a
// threshold that the first predict fixes; both classes convert to and from
// plain mappings (to_dict / from_dict) that the json module writes as they are.
//
// Run as the main program (the console command `vornix-splitwood-demo`), the
// module fits a forest on 110 random points, labels them, stores the forest
// in "isolation_forest.json", restores it and checks that it labels the
// points alike.
#include "splitwood.hpp"
#include "vornix/main_program.hpp"

#include <string>

using namespace pybind11::literals;

namespace splitwood {
namespace {

// One class body: its functions made and added in definition order.
class Body {
public:
    // The name is kept as a std::string because make() builds each function's qualified name from
    // it.
    Body(py::module_ &m, const char *name) : module_(m), class_(m, name), name_(name) {}

    template <class F>
    py::object method(const char *name, F fn, std::vector<glue::Param> params, const char *doc = nullptr,
                      py::object result = {}) {
        py::object f = make(name, fn, std::move(params), doc, std::move(result));
        class_.attr(name, f);
        // Gives back the function itself, so that the caller can note its pointer in Definitions.
        return f;
    }
    template <class F>
    py::object static_method(const char *name, F fn, std::vector<glue::Param> params, const char *doc) {
        py::object f = make(name, fn, std::move(params), doc, {});
        // Only the attribute is wrapped; the bare function is returned. The wrapper matters to
        // callers: scoring calls self._average_path_length(size), and a plain function would get
        // self as n_samples.
        class_.attr(name, glue::builtin("staticmethod")(f));
        return f;
    }
    template <class F>
    py::object class_method(const char *name, F fn, std::vector<glue::Param> params, const char *doc,
                            py::object result) {
        py::object f = make(name, fn, std::move(params), doc, std::move(result));
        // The wrapper passes the class the call was made on as cls, so from_dict on a subclass
        // builds instances of that subclass.
        class_.attr(name, glue::builtin("classmethod")(f));
        return f;
    }
    py::object finish() { return class_.finish(); }

private:
    template <class F>
    py::object make(const char *name, F fn, std::vector<glue::Param> params, const char *doc, py::object result) {
        // The qualified name joins class and method, as in "IsolationForest.fit". The module's
        // name is read from the module, so it is "__main__" in a main-program run.
        return glue::function(module_.attr("__name__"), name, name_ + "." + name, fn, std::move(params), doc,
                              std::move(result));
    }

    py::module_ module_;
    glue::Class class_;
    std::string name_;
};

// The annotations, as the module's typing names and NumPy make them.
struct Annotations {
    py::object integer, real, optional_integer, optional_real, optional_node, dict, samples, rows, generator, pair;

    // Reads np and the typing names from the module, so define_module must have set them first; a
    // missing one raises AttributeError here.
    explicit Annotations(py::module_ &m) {
        py::module_ builtins = py::module_::import("builtins");
        integer = builtins.attr("int");
        real = builtins.attr("float");
        py::object optional = m.attr("Optional");
        optional_integer = optional[integer];
        optional_real = optional[real];
        // The class does not exist yet at this point, so it is named by a string, which typing
        // turns into a forward reference.
        optional_node = optional[py::str("IsolationTreeNode")];
        dict = m.attr("Dict");
        // Subscribing with a tuple is what Python does for Union[int, float].
        samples = m.attr("Union")[py::make_tuple(integer, real)];
        rows = m.attr("np").attr("ndarray");
        generator = m.attr("np").attr("random").attr("RandomState");
        pair = m.attr("Tuple")[py::make_tuple(integer, real, real)];
    }
};

// Defines the node class and notes its functions in d as bare pointers. They hold no reference:
// the object each is taken from ends with its statement, so something else, such as the class,
// must keep the function alive.
py::object define_node(py::module_ &m, const Annotations &a, Definitions &d) {
    Body body(m, "IsolationTreeNode");
    // tree_from_dict calls the class with split_feature, split_value, size and height as keywords,
    // so these names must stay. It sets the children afterwards, which is why left and right need
    // a default; a node left with None for either is where a walk stops.
    d.node_init = body.method("__init__", node_init,
                              {glue::any("self"), glue::integer("split_feature").annotated(a.optional_integer) = py::none(),
                               glue::real_or_none("split_value").annotated(a.optional_real) = py::none(),
                               glue::integer("size").annotated(a.optional_integer) = py::none(),
                               glue::any("left").annotated(a.optional_node) = py::none(),
                               glue::any("right").annotated(a.optional_node) = py::none(),
                               glue::integer("height").annotated(a.integer) = 0})
                      .ptr();
    // tree_to_dict compares each child's to_dict with this definition: a match is nested in its
    // own loop, anything else is called as a method.
    d.node_to_dict =
        body.method("to_dict", node_to_dict, {glue::any("self")}, "Convert node to dictionary for serialization.", a.dict)
            .ptr();
    d.node_from_dict = body.class_method("from_dict", node_from_dict,
                                         {glue::any("cls"), glue::mapping("node_dict").annotated(a.dict)},
                                         "Create node from dictionary representation.", py::str("IsolationTreeNode"))
                           .ptr();
    py::object cls = body.finish();
    d.node_class = cls.ptr();
    return cls;
}

// Runs after define_node because the return annotation of _build_tree is the finished node class
// itself, not a string. Only the functions that other code must recognise as the module's own are
// noted in d.
void define_forest(py::module_ &m, const Annotations &a, py::handle node_class, Definitions &d) {
    Body body(m, "IsolationForest");
    // forest_from_dict passes all four parameters by keyword, so a renamed one would break
    // restoring. max_samples is taken as any object because a float has its own meaning:
    // decision_function then uses the first tree's size instead.
    body.method("__init__", forest_init,
                {glue::any("self"), glue::integer("n_estimators").annotated(a.integer) = 100,
                 glue::any("max_samples").annotated(a.samples) = 256,
                 glue::real("contamination").annotated(a.real) = 0.1,
                 glue::integer("random_state").annotated(a.optional_integer) = py::none()});
    d.sample_feature_range =
        body.method("_sample_feature_range", sample_feature_range,
                    {glue::any("self"), glue::any("X").annotated(a.rows), glue::any("rng").annotated(a.generator)},
                    "Sample a random feature and its split range.", a.pair)
            .ptr();
    d.build_tree = body.method("_build_tree", build_tree,
                               {glue::any("self"), glue::any("X").annotated(a.rows),
                                glue::integer("height").annotated(a.integer),
                                glue::integer("max_height").annotated(a.integer), glue::any("rng").annotated(a.generator)},
                               "Recursively build an isolation tree.", py::reinterpret_borrow<py::object>(node_class))
                       .ptr();
    // decision_function takes its native path only while both this method and _average_path_length
    // are still the module's own on the forest; otherwise it calls the method once for each tree.
    d.compute_path_length = body.method("_compute_path_length", compute_path_length,
                                        {glue::any("self"), glue::any("X"), glue::any("tree")},
                                        "Compute the path length for samples in X.")
                                .ptr();
    d.average_path_length = body.static_method("_average_path_length", average_path_length,
                                               {glue::integer("n_samples")}, "Compute average path length in a tree.")
                                .ptr();
    body.method("fit", fit, {glue::any("self"), glue::any("X").annotated(a.rows)},
                "Fit the isolation forest using X as training data.", py::str("IsolationForest"));
    body.method("decision_function", decision_function, {glue::any("self"), glue::any("X")},
                "Calculate anomaly score for each sample in X.");
    // Not noted in d: predict looks decision_function up on self, so a subclass's version is used.
    body.method("predict", predict, {glue::any("self"), glue::any("X")},
                "Predict if a particular sample is an outlier or not.");
    body.method("to_dict", forest_to_dict, {glue::any("self")}, "Convert model to dictionary for serialization.",
                a.dict);
    body.class_method("from_dict", forest_from_dict, {glue::any("cls"), glue::mapping("model_dict").annotated(a.dict)},
                      "Create model from dictionary representation.", py::str("IsolationForest"));
    body.finish();
}

// ---------------------------------------------------------------------------
// The demonstration (main-program runs only)
// ---------------------------------------------------------------------------

void run_demonstration(py::module_ &m) {
    // Intermediate results are stored as module attributes, as top-level assignments in a Python
    // script would be.
    py::module_ builtins = py::module_::import("builtins");
    py::object np = m.attr("np");
    py::object json = m.attr("json");
    // The fixed seed makes the points repeatable. Both randn calls draw from this one stream, so
    // swapping them would change the data.
    m.attr("rng") = np.attr("random").attr("RandomState")(42);
    py::object inliers = m.attr("rng").attr("randn")(100, 2);
    // Spreads the draws twice as wide and centres them on 3: a draw of 0.5 becomes 0.5 * 2 + 3 =
    // 4.
    py::object outliers = (py::object(m.attr("rng").attr("randn")(10, 2)) * py::int_(2)) + py::int_(3);
    py::list both;
    both.append(inliers);
    both.append(outliers);
    // Joined along the first axis: rows 0 to 99 are the inliers and rows 100 to 109 the outliers,
    // which gives a 110 by 2 array.
    m.attr("X") = np.attr("concatenate")(both);
    m.attr("clf") = m.attr("IsolationForest")("random_state"_a = 42);
    m.attr("clf").attr("fit")(m.attr("X"));
    m.attr("predictions") = m.attr("clf").attr("predict")(m.attr("X"));
    // Comes after predict, which sets threshold_ on its first call; taken earlier, the mapping
    // would hold None there.
    m.attr("model_dict") = m.attr("clf").attr("to_dict")();

    py::object open = builtins.attr("open");
    // The path is relative, so the file lands in the current directory, and mode "w" replaces one
    // already there.
    glue::with_file(open("isolation_forest.json", "w"), [&](py::object f) {
        m.attr("f") = f;
        json.attr("dump")(m.attr("model_dict"), f);
        return py::object(py::none());
    });
    glue::with_file(open("isolation_forest.json", "r"), [&](py::object f) {
        m.attr("f") = f;
        m.attr("loaded_dict") = json.attr("load")(f);
        return py::object(py::none());
    });
    // Python's json writes floats so that they read back as the same doubles, so splits and
    // threshold survive the round trip exactly.
    m.attr("loaded_clf") = m.attr("IsolationForest").attr("from_dict")(m.attr("loaded_dict"));
    // The restored threshold_ is already set, so this call compares with it and computes no
    // percentile of its own.
    m.attr("new_predictions") = m.attr("loaded_clf").attr("predict")(m.attr("X"));

    // Behaves as an assert statement does: under python -O the optimize flag is 1, so the arrays
    // are not even compared.
    const bool asserting = py::int_(py::module_::import("sys").attr("flags").attr("optimize")).cast<long>() == 0;
    if (asserting && !glue::truthy(np.attr("array_equal")(m.attr("predictions"), m.attr("new_predictions")))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// The module's own code, run under the module's name: the package name on
// import, "__main__" when run as the main program.
void define_module(py::module_ &m) {
    // These names come first: Annotations reads np and the typing names from the module, and the
    // demonstration reads np and json.
    m.attr("np") = glue::import("numpy");
    for (const char *name : {"Optional", "Dict", "List", "Union", "Tuple"}) m.attr(name) = glue::import_from("typing", name);
    m.attr("json") = glue::import("json");
    prepare_native_paths();

    Annotations annotations(m);
    Definitions d;
    py::object node_class = define_node(m, annotations, d);
    define_forest(m, annotations, node_class, d);
    // Done once both classes have filled d, and before the demonstration, whose calls check
    // methods against these definitions.
    remember(d);
    // An import runs under the package name, so it defines the classes and stops here.
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) run_demonstration(m);
}

void run_as_main_program() { glue::run_as_main_program(define_module); }

}  // namespace
}  // namespace splitwood

// Importing only defines the classes and adds _main; the demonstration waits until _main is
// called, which runs the same define_module as the main program.
GLUE_MODULE(splitwood, m) {
    splitwood::define_module(m);
    glue::def(m, "_main", splitwood::run_as_main_program, {},
              "Run the module as the main program: fit a forest on random points, store it in "
              "\"isolation_forest.json\", restore it and check that it labels the points alike.");
}
