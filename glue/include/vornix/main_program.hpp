// Running an extension module's code as the main program.
//
// The interpreter cannot run an extension module with `python -m`; a console
// command calls run_as_main_program instead, which runs the module's code
// again under the name "__main__", in the namespace of sys.modules["__main__"],
// as `python -m` would run a Python module's code.
#pragma once

#include "vornix/glue.hpp"

namespace glue {

// Runs `module_code` on sys.modules["__main__"].  For the run, global() reads
// that namespace; once it ends, however it ends, global() reads
// `package_module`'s namespace again, so that in a process that goes on the
// imported module keeps reading its own globals.
void run_as_main_program(py::handle package_module, void (*module_code)(py::module_ &));

}  // namespace glue
