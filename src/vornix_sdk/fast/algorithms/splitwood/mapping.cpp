// The mapping forms: to_dict and from_dict of nodes and forests.
//
// A node's form nests its children's forms.  Nodes of the module's own class
// are nested in a loop with an explicit stack, each level entered into the
// interpreter's recursion depth as the plain form's recursive call would be:
// a structure deeper than the recursion limit (or a node that is its own
// descendant) raises RecursionError and never runs the C stack out.  Any
// other child's own to_dict / a subclass's from_dict is called as it stands.
#include "splitwood.hpp"

namespace splitwood {

namespace {

void set_item(py::handle form, PyObject *key, py::handle value) {
    if (PyDict_SetItem(form.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// form[key], with the KeyError of a missing key.
py::object item(py::handle form, PyObject *key) { return glue::checked(PyObject_GetItem(form.ptr(), key)); }

// The form of the tree below `root`, whose own to_dict is the module's.
py::object tree_to_dict(py::handle root, RecursionLevels &levels) {
    const Names &n = names();
    struct Frame {
        py::object node;
        py::object form;
        int next;  // 0: the left child comes next, 1: the right one, 2: done
    };
    std::vector<Frame> stack;
    auto open = [&](py::handle node) {
        py::dict form;
        for (PyObject *name : {n.split_feature, n.split_value, n.size, n.height}) set_item(form, name, attr(node, name));
        stack.push_back(Frame{py::reinterpret_borrow<py::object>(node), std::move(form), 0});
    };
    open(root);
    for (;;) {
        Frame &f = stack.back();
        if (f.next < 2) {
            PyObject *key = f.next++ == 0 ? n.left : n.right;
            py::object child = attr(f.node, key);
            if (!glue::truthy(child)) {
                set_item(f.form, key, py::none());
            } else if (own_method(child, n.to_dict, &Definitions::node_to_dict)) {
                levels.enter();
                open(child);  // invalidates f
            } else {
                set_item(f.form, key, attr(child, n.to_dict)());
            }
            continue;
        }
        py::object form = std::move(f.form);
        stack.pop_back();
        if (stack.empty()) return form;
        levels.leave();
        Frame &parent = stack.back();
        set_item(parent.form, parent.next == 1 ? n.left : n.right, form);
    }
}

// A node of class `cls` with its subtrees from `root_form` (exactly a dict).
py::object tree_from_dict(py::handle cls, py::handle root_form, RecursionLevels &levels) {
    using namespace pybind11::literals;
    const Names &n = names();
    // Children are rebuilt by cls.from_dict: in the loop below when that is the module's own.
    const bool own = own_method(cls, n.from_dict, &Definitions::node_from_dict);
    struct Frame {
        py::object form;
        py::object node;
        int next;  // as in tree_to_dict
    };
    std::vector<Frame> stack;
    auto open = [&](py::handle form) {
        py::object split_feature = item(form, n.split_feature);
        py::object split_value = item(form, n.split_value);
        py::object size = item(form, n.size);
        py::object height = item(form, n.height);
        py::object node = cls("split_feature"_a = split_feature, "split_value"_a = split_value, "size"_a = size,
                              "height"_a = height);
        stack.push_back(Frame{py::reinterpret_borrow<py::object>(form), std::move(node), 0});
    };
    open(root_form);
    for (;;) {
        Frame &f = stack.back();
        if (f.next < 2) {
            PyObject *key = f.next++ == 0 ? n.left : n.right;
            if (!glue::truthy(item(f.form, key))) continue;
            py::object child_form = item(f.form, key);
            if (own) {
                require_dict(child_form, "node_dict");
                levels.enter();
                open(child_form);  // invalidates f
            } else {
                set_attr(f.node, key, attr(cls, n.from_dict)(child_form));
            }
            continue;
        }
        py::object node = std::move(f.node);
        stack.pop_back();
        if (stack.empty()) return node;
        levels.leave();
        Frame &parent = stack.back();
        set_attr(parent.node, parent.next == 1 ? n.left : n.right, node);
    }
}

}  // namespace

py::object node_to_dict(py::object self) {
    RecursionLevels levels;  // this call itself is already counted
    return tree_to_dict(self, levels);
}

py::object node_from_dict(py::object cls, py::dict node_dict) {
    RecursionLevels levels;
    return tree_from_dict(cls, node_dict, levels);
}

py::object forest_to_dict(py::object self) {
    const Names &n = names();
    py::dict form;
    for (PyObject *name : {n.n_estimators, n.max_samples, n.contamination, n.random_state, n.threshold_})
        set_item(form, name, attr(self, name));
    py::list trees;
    for (py::handle tree : attr(self, n.trees)) {
        if (own_method(tree, n.to_dict, &Definitions::node_to_dict)) {
            RecursionLevels levels;
            levels.enter();  // the root's to_dict call
            trees.append(tree_to_dict(tree, levels));
        } else {
            trees.append(attr(tree, n.to_dict)());
        }
    }
    set_item(form, n.trees, trees);
    return form;
}

py::object forest_from_dict(py::object cls, py::dict model_dict) {
    using namespace pybind11::literals;
    const Names &n = names();
    py::object n_estimators = item(model_dict, n.n_estimators);
    py::object max_samples = item(model_dict, n.max_samples);
    py::object contamination = item(model_dict, n.contamination);
    py::object random_state = item(model_dict, n.random_state);
    py::object forest = cls("n_estimators"_a = n_estimators, "max_samples"_a = max_samples,
                            "contamination"_a = contamination, "random_state"_a = random_state);
    set_attr(forest, n.threshold_, item(model_dict, n.threshold_));
    py::list trees;
    for (py::handle tree_form : item(model_dict, n.trees)) {
        py::object node_class = glue::global("IsolationTreeNode");
        if (own_method(node_class, n.from_dict, &Definitions::node_from_dict)) {
            require_dict(tree_form, "node_dict");
            RecursionLevels levels;
            levels.enter();  // the root's from_dict call
            trees.append(tree_from_dict(node_class, tree_form, levels));
        } else {
            trees.append(attr(node_class, n.from_dict)(tree_form));
        }
    }
    set_attr(forest, n.trees, trees);
    keep_tables(forest);
    return forest;
}

}  // namespace splitwood
